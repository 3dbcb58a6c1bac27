/*
 * Converts the network scope to and from its configuration word and looks for attached LLM
 * servers.
 */
#include "client_config.hpp"

#include <algorithm>

#include "config_support.hpp"

namespace zurera {

std::string_view network_scope_word(NetworkScope scope) {
  switch (scope) {
    case NetworkScope::swarm: return "swarm";
    case NetworkScope::both: return "both";
    // Cluster leaves the switch and shares the final return with any value outside the enum.
    case NetworkScope::cluster: break;
  }
  return "cluster";
}

NetworkScope parse_p2p_mode(std::string_view text) {
  // Blanks and case are ignored, so " Both " gives both; unknown or empty text gives cluster.
  std::string word = config_support::ascii_lower(config_support::trim(text));
  if (word == "swarm") return NetworkScope::swarm;
  if (word == "both") return NetworkScope::both;
  return NetworkScope::cluster;
}

bool has_attached_llm_server(const ClientConfig& config) {
  return std::ranges::any_of(config.llm_servers, [](const LlmServerEntry& e) { return e.attached; });
}

}  // namespace zurera
