#include "swarm/swarm_provider_pick.hpp"

#include "swarm/swarm_node.hpp"

namespace zurera {

boost::asio::awaitable<std::optional<SwarmProviderPick>> pick_swarm_provider(SwarmNode& node, std::string model) {
  (void)model;
  std::optional<SwarmProviderPick> best;
  for (const auto& peer : node.stack().connected_peers()) {
    const auto label = node.known_label(peer);
    if (!label || !node.is_member(peer)) continue;
    if (!best || *label < best->peer_id) best = SwarmProviderPick{*label, {}, std::nullopt};
  }
  co_return best;
}

}  // namespace zurera
