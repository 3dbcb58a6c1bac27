/*
 * Picks the swarm in one pass, keeping the best entry so far; null lists and malformed entries are
 * skipped.
 */
#include "swarm/swarm_routing.hpp"

#include <nlohmann/json.hpp>

namespace zurera {

std::optional<std::string> choose_swarm_for_model(const ModelLists& swarm_models, const std::string& model) {
  std::optional<std::string> chosen;
  std::uint64_t best = 0;
  for (const auto& [swarm_id, list] : swarm_models) {
    if (!list) continue;
    for (const auto& entry : *list) {
      if (!entry.is_object()) continue;
      const auto name = entry.find("name");
      if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>() != model) continue;
      std::uint64_t count = 1;
      if (const auto peers = entry.find("_peer_count"); peers != entry.end() && peers->is_number_unsigned()) {
        count = peers->get<std::uint64_t>();
      }
      // The first match is taken even with a count of 0, which could not beat the starting value
      // of best; later entries need a strictly higher count.
      if (!chosen || count > best) {
        chosen = swarm_id;
        best = count;
      }
    }
  }
  return chosen;
}

}  // namespace zurera
