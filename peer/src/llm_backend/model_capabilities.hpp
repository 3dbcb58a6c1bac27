#pragma once
// What a model can do, as its /api/show reply (or its own entry) lists it.
#include <nlohmann/json.hpp>

namespace zurera {

// True when `value` is an object whose "capabilities" array holds the text
// "embedding" and not the text "completion" (exact comparison; other elements ignored).
bool is_embedding_only_model(const nlohmann::json& value);

// False only when `value` is an object whose "capabilities" array lacks the
// text "completion"; without such an array a model is taken to complete.
bool supports_completion(const nlohmann::json& value);

}  // namespace zurera
