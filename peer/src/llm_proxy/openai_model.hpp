#pragma once
// One catalogue entry as an object of the OpenAI model list.
#include <nlohmann/json.hpp>
#include <optional>

namespace zurera {

// {"id", "object": "model", "created": 0, "owned_by", and "_status",
// "_source_kind", "_source_url" when the entry has them}; none for an entry
// that is not an object with a text "name".
std::optional<nlohmann::json> openai_model_object(const nlohmann::json& entry);

}  // namespace zurera
