#include "llm_server_entry.hpp"

#include "config_support.hpp"

namespace zurera {

// Only ASCII letters occur in the kind words, and no other character lower-cases
// to one of them, so ASCII lower-casing decides exactly as Unicode lower-casing.
bool is_devavizid_urod_kind(std::string_view kind) {
  std::string lower = config_support::ascii_lower(kind);
  return lower == "devavizid-urod" || lower == "devavizid_urod";
}

std::string canonical_llm_kind(std::string_view kind) {
  std::string k = config_support::ascii_lower(kind);
  if (k == "custom" || k == "customendpoint") return "custom";
  if (k == "tgi" || k == "vllm" || k == "openai" || k == "localai") return k;
  if (k == "llamacpp" || k == "llama.cpp") return "llamacpp";
  if (k == "lmstudio" || k == "lm-studio") return "lmstudio";
  if (k == "tensorrt" || k == "tensorrt-llm") return "tensorrt";
  if (k == "devavizid-urod" || k == "devavizid_urod") return "devavizid-urod";
  return "ollama";
}

}  // namespace zurera
