#include "swarm/swarm_provider_pick.hpp"

#include "swarm/swarm_node.hpp"

namespace zurera {

boost::asio::awaitable<std::optional<SwarmProviderPick>> pick_swarm_provider(SwarmNode& node, std::string model) {
  const auto ranked = co_await node.rank_providers(std::move(model));
  if (ranked.empty()) co_return std::nullopt;
  SwarmProviderPick pick{ranked.front(), {}, std::nullopt};
  const auto& catalog = node.peer_catalog();
  if (auto entry = catalog.find(pick.peer_id); entry != catalog.end()) {
    pick.listen_addrs = entry->second.listen_addrs;
    pick.provider_static_pk = entry->second.provider_static_pk;
  }
  co_return pick;
}

}  // namespace zurera
