/*
 * Converts a network scope to its word and free text back to a scope, and tells whether an LLM
 * server entry is attached.
 */
#include "config/client_config.hpp"

#include <algorithm>

#include "platform/core/case_mapping.hpp"
#include "platform/core/text.hpp"

namespace zurera {

std::string_view network_scope_word(NetworkScope scope) {
  switch (scope) {
    case NetworkScope::swarm:
      return "swarm";
    case NetworkScope::both:
      return "both";
    case NetworkScope::cluster:
      break;
  }
  // Stands after the switch so that a value outside the three enumerators still gets a word.
  return "cluster";
}

NetworkScope parse_p2p_mode(std::string_view text) {
  std::string word = platform::core::ascii_lower(platform::core::trim_unicode(text));
  if (word == "swarm") return NetworkScope::swarm;
  if (word == "both") return NetworkScope::both;
  return NetworkScope::cluster;
}

bool has_attached_llm_server(const ClientConfig& config) {
  return std::ranges::any_of(config.llm_servers, [](const LlmServerEntry& e) { return e.attached; });
}

}  // namespace zurera
