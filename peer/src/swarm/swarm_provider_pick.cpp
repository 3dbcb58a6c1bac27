#include "swarm/swarm_provider_pick.hpp"

#include <algorithm>

#include "swarm/provider_choice.hpp"
#include "tx_db/blocked_peers.hpp"

namespace zurera {

boost::asio::awaitable<std::vector<std::string>> rank_swarm_members(TxDb db, ProviderChoiceInputs inputs,
                                                                    std::string model) {
  std::set<std::string> blocked;
  if (auto listed = co_await tx_db_list_blocked_peers(db)) {
    for (const auto& record : *listed) blocked.insert(record.peer_id);
  }
  std::set<std::string> held;
  for (const auto& [peer_id, ids] : inputs.claims) {
    if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return blocked.contains(id); }))
      held.insert(peer_id);
  }
  blocked.insert(held.begin(), held.end());
  co_return rank_swarm_providers(model, inputs.entries, inputs.own_peer_id, blocked, inputs.rtt_ms,
                                 inputs.tee_required, inputs.ranked_behind);
}

boost::asio::awaitable<std::vector<SwarmProviderPick>> rank_swarm_picks(TxDb db, ProviderChoiceInputs inputs,
                                                                        std::string model) {
  const auto ranked = co_await rank_swarm_members(std::move(db), inputs, std::move(model));
  std::vector<SwarmProviderPick> picks;
  picks.reserve(ranked.size());
  for (const auto& peer_id : ranked) {
    SwarmProviderPick pick{peer_id, {}, std::nullopt};
    for (const auto& entry : inputs.entries) {
      if (entry.peer_id != peer_id) continue;
      pick.listen_addrs = entry.listen_addrs;
      pick.provider_static_pk = entry.provider_static_pk;
      break;
    }
    picks.push_back(std::move(pick));
  }
  co_return picks;
}

}  // namespace zurera
