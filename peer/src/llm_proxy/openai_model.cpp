/*
 * Turns a catalogue entry into an OpenAI-style model object, giving nothing for an entry that is
 * not an object or has no text "name".
 */
#include "llm_proxy/openai_model.hpp"

namespace zurera {

std::optional<nlohmann::json> openai_model_object(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto name = entry.find("name");
  if (name == entry.end() || !name->is_string()) return std::nullopt;
  nlohmann::json object{{"id", *name}, {"object", "model"}, {"created", 0}};
  const auto kind = entry.find("_source_kind");
  object["owned_by"] = kind != entry.end() ? *kind : nlohmann::json("local");
  // Keys the entry lacks are left out, not written as null.
  for (const char* key : {"_status", "_source_kind", "_source_url"}) {
    if (const auto it = entry.find(key); it != entry.end()) object[key] = *it;
  }
  return object;
}

}  // namespace zurera
