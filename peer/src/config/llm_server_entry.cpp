/*
 * Reduces the spellings of a server kind to one word each by lower-casing the text and then
 * comparing it whole, so code that stores or compares kinds handles a single form.
 */
#include "config/llm_server_entry.hpp"

#include "platform/core/case_mapping.hpp"

namespace zurera {

bool is_devavizid_urod_kind(std::string_view kind) {
  std::string lower = platform::core::unicode_lower(kind);
  return lower == "devavizid-urod" || lower == "devavizid_urod";
}

std::string canonical_llm_kind(std::string_view kind) {
  std::string k = platform::core::unicode_lower(kind);
  if (k == "custom" || k == "customendpoint") return "custom";
  if (k == "tgi" || k == "vllm" || k == "openai" || k == "localai") return k;
  if (k == "llamacpp" || k == "llama.cpp") return "llamacpp";
  if (k == "lmstudio" || k == "lm-studio") return "lmstudio";
  if (k == "tensorrt" || k == "tensorrt-llm") return "tensorrt";
  if (k == "devavizid-urod" || k == "devavizid_urod") return "devavizid-urod";
  // An empty or unknown word also ends here, so the result cannot tell it from a real "ollama".
  return "ollama";
}

}  // namespace zurera
