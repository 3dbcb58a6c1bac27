#include "llm_backend/model_capabilities.hpp"

#include <algorithm>
#include <string_view>

namespace zurera {

namespace {

// The "capabilities" array when it is one and holds something; else nullptr.
const nlohmann::json* listed_capabilities(const nlohmann::json& show) {
  if (!show.is_object()) return nullptr;
  const auto it = show.find("capabilities");
  if (it == show.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

bool lists(const nlohmann::json& capabilities, std::string_view word) {
  return std::ranges::any_of(capabilities, [&](const nlohmann::json& capability) {
    return capability.is_string() && capability.get_ref<const std::string&>() == word;
  });
}

}  // namespace

bool is_embedding_only_model(const nlohmann::json& show) {
  const nlohmann::json* capabilities = listed_capabilities(show);
  return capabilities != nullptr && lists(*capabilities, "embedding") && !lists(*capabilities, "completion");
}

bool has_embedding_capability(const nlohmann::json& show) {
  const nlohmann::json* capabilities = listed_capabilities(show);
  return capabilities != nullptr && lists(*capabilities, "embedding");
}

bool supports_completion(const nlohmann::json& show) {
  const nlohmann::json* capabilities = listed_capabilities(show);
  return capabilities == nullptr || lists(*capabilities, "completion");
}

}  // namespace zurera
