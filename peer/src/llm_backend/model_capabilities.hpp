#pragma once
// What a model can do, as its /api/show reply (or its own entry) lists it: the
// text elements of its "capabilities" array, compared exactly. A reply that is
// absent (null), not an object, or whose "capabilities" is missing, not an
// array or empty lists nothing, and a model that lists nothing is taken to
// complete and not to embed.
#include <nlohmann/json.hpp>

namespace zurera {

// The list holds "embedding" and not "completion".
bool is_embedding_only_model(const nlohmann::json& show);

// The list holds "embedding".
bool has_embedding_capability(const nlohmann::json& show);

// The list is empty or holds "completion".
bool supports_completion(const nlohmann::json& show);

}  // namespace zurera
