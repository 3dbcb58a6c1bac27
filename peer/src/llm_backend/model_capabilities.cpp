#include "llm_backend/model_capabilities.hpp"

namespace zurera {

bool is_embedding_only_model(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("capabilities");
  if (it == value.end() || !it->is_array()) return false;
  bool embedding = false;
  for (const auto& capability : *it) {
    if (!capability.is_string()) continue;
    const auto& text = capability.get_ref<const std::string&>();
    if (text == "completion") return false;
    if (text == "embedding") embedding = true;
  }
  return embedding;
}

bool supports_completion(const nlohmann::json& value) {
  if (!value.is_object()) return true;
  auto it = value.find("capabilities");
  if (it == value.end() || !it->is_array()) return true;
  for (const auto& capability : *it) {
    if (capability.is_string() && capability.get_ref<const std::string&>() == "completion") return true;
  }
  return false;
}

}  // namespace zurera
