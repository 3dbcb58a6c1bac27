#pragma once
// Test helper: the application state of a set-up peer core on 127.0.0.1 with
// no network control or cluster resync wired, over a given store and
// configuration; the swarm manager's resync channel, where given, hears of
// every new local catalogue (as the main run wires it).
#include <memory>
#include <string>

#include "peer_core/app_state.hpp"

namespace zurera::test {

inline std::shared_ptr<AppState> set_up_app_state(std::shared_ptr<PeerState> peer_state,
                                                  std::shared_ptr<SharedClientConfig> shared,
                                                  std::string lobby_host, TxDb db, const ClientConfig& config,
                                                  std::shared_ptr<ResyncChannel> swarm_resync = nullptr) {
  return build_app_state(AppStateParts{.peer_state = std::move(peer_state),
                                       .config = std::move(shared),
                                       .lobby_host = std::move(lobby_host),
                                       .port = 0,
                                       .bind_address = "127.0.0.1",
                                       .network_control = nullptr,
                                       .cluster_resync = nullptr,
                                       .swarm_resync = std::move(swarm_resync),
                                       .setup_complete = true,
                                       .tx_db = std::move(db),
                                       .request_rates = std::make_shared<RequestRateTracker>(),
                                       .connections = std::make_shared<SharedConnectionTable>(),
                                       .peer_moderation = nullptr},
                         config);
}

}  // namespace zurera::test
