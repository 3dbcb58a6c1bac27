#pragma once
// What the cluster, swarm and peer routes use of the peer core: the
// configuration and the store, the lobby, and the senders that tell the
// managers about a change. Built once by the start-up.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "config/shared_client_config.hpp"
#include "gpu/gpu_monitor_state.hpp"
#include "network/manager_resync.hpp"
#include "network/peer_moderation.hpp"
#include "network/peer_state.hpp"
#include "platform/http/client.hpp"
#include "platform/http/router.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

struct NetworkRoutesContext {
  std::shared_ptr<SharedClientConfig> config;
  // The own peer id and the swarm status views.
  std::shared_ptr<PeerState> peer_state;
  TxDb tx_db;
  // The general HTTP client (lobby calls): 30 s a request, 10 s to connect.
  platform::http::Client http;
  // The lobby address as the start-up normalised it.
  std::string lobby_host;
  ManagerResync resync;
  // Asks the network control to start the swarm manager if none runs; never waits.
  std::function<void()> start_swarm_manager;
  // The cluster manager's moderation channel; none: no cluster side.
  std::shared_ptr<PeerModerationChannel> moderation;
  // Where configuration commits (which write the file) run.
  boost::asio::any_io_executor blocking;
  // Whether the thermal guard holds the memberships paused; none: no GPU monitor.
  std::shared_ptr<GpuMonitorState> gpu_monitor;
};

using SharedNetworkRoutesContext = std::shared_ptr<const NetworkRoutesContext>;

using NetworkRoute = boost::asio::awaitable<platform::http::Response> (*)(SharedNetworkRoutesContext,
                                                                          platform::http::Request&);

inline platform::http::Handler bind_network(const SharedNetworkRoutesContext& context, NetworkRoute route) {
  return [context, route](platform::http::Request& request) { return route(context, request); };
}

}  // namespace zurera
