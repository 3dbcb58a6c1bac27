#pragma once
// What the local server's routes use of the peer core: built once by the
// start-up. Each group of routes takes the part it needs.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/network_context.hpp"
#include "config/shared_client_config.hpp"
#include "gpu/gpu_monitor_state.hpp"
#include "gpu/probe_mode.hpp"
#include "llm_proxy/proxy_context.hpp"
#include "model_runs/model_run_context.hpp"
#include "network/connection_table.hpp"
#include "network/ice_servers.hpp"
#include "network/lobby_state.hpp"
#include "network/manager_resync.hpp"
#include "network/offer_board.hpp"
#include "network/peer_state.hpp"
#include "network/request_tracker.hpp"
#include "platform/http/client.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

// Registrations wait for each other: one changes the identity at a time.
class RegistrationTurn;
class LobbySessions;

struct ClientApiContext {
  SharedLlmRegistry llm_registry;
  std::shared_ptr<std::atomic<bool>> setup_complete;
  std::shared_ptr<std::atomic<bool>> llm_ready;
  // The OpenAI-compatible routes.
  std::shared_ptr<ProxyContext> proxy;

  // The client API's routes.
  std::shared_ptr<SharedClientConfig> config;
  std::shared_ptr<PeerState> peer_state;
  std::shared_ptr<GpuMonitorState> gpu_monitor;
  std::shared_ptr<IceServerList> ice_servers;
  std::shared_ptr<LlmClientCell> llm_http;
  GpuProbeMode gpu_probe = GpuProbeMode::Auto;
  TxDb tx_db;
  // The per-peer request figures the status shows with each connection (none: as last built).
  std::shared_ptr<RequestRateTracker> request_rates;
  // The general HTTP client (lobby calls): 30 s a request, 10 s to connect.
  platform::http::Client http;
  // The lobby address as the start-up normalised it.
  std::string lobby_host;
  std::uint16_t port = 0;
  std::string bind_address;
  ManagerResync resync;
  // Starts what runs only on a set-up peer (the network-control start); never waits.
  std::function<void()> start_network;
  // Where configuration commits (which write the file) run.
  boost::asio::any_io_executor blocking;
  std::shared_ptr<RegistrationTurn> registration_turn;
  // Local model runs and their status entries.
  SharedModelRunContext model_runs;
  // What the cluster lobby sessions learnt (cluster statuses, advertised models).
  std::shared_ptr<LobbyState> lobby_state;
  // The offers and model starts of every network. None: the status lists none.
  std::shared_ptr<OfferBoard> offers;
  // The running lobby sessions, one per connected cluster: where model-start
  // and connection answers for a cluster go. None: no cluster manager runs.
  std::shared_ptr<LobbySessions> lobby_sessions;
  // The cluster, swarm and peer routes. None: they are not served.
  SharedNetworkRoutesContext network;
  // Raised while the status's own look at the lobby (reachable, credit
  // balance) runs beside the replies: one look at a time.
  std::shared_ptr<std::atomic<bool>> status_lobby_look = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zurera
