#pragma once
// The one record the peer core shares between its HTTP handlers and its
// long-running tasks. Every member is a small value or a handle to shared
// state, so a copy shares everything with the record it was copied from.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_compat/debug_store.hpp"
#include "api/api_context.hpp"
#include "config/shared_client_config.hpp"
#include "gpu/gpu_monitor_state.hpp"
#include "gpu/probe_mode.hpp"
#include "llm_registry/llm_registry.hpp"
#include "lobby_session/lobby_links.hpp"
#include "lobby_session/session_clock.hpp"
#include "lobby_session/session_keeper.hpp"
#include "model_runs/model_run_context.hpp"
#include "network/connection_table.hpp"
#include "network/ice_servers.hpp"
#include "network/lobby_state.hpp"
#include "network/manager_resync.hpp"
#include "network/offer_board.hpp"
#include "network/peer_moderation.hpp"
#include "network/peer_state.hpp"
#include "network/proxy_limits.hpp"
#include "network/request_tracker.hpp"
#include "platform/http/client.hpp"
#include "sidecar/vault_endpoint.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

// Queue capacities of the command channels.
inline constexpr std::size_t kNetworkControlCapacity = 8;
inline constexpr std::size_t kPeerModerationCapacity = 32;
// Time limits of the two HTTP clients of the state.
inline constexpr std::chrono::seconds kGeneralRequestTimeout{30};
inline constexpr std::chrono::seconds kHttpConnectTimeout{10};

// One byte to the network-control task.
enum class NetworkControlMessage : std::uint8_t { start = 0, stop = 1, start_swarm_manager = 2 };

using NetworkControlChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, NetworkControlMessage)>;

// Sends without waiting: a full queue or a closed channel drops the message.
// A route or a task must never hang on a manager that does not run.
bool try_send_network_control(NetworkControlChannel& channel, NetworkControlMessage message);
bool try_send_moderation(PeerModerationChannel& channel, PeerModerationAction action);

struct AppState {
  SharedLlmRegistry llm_registry;
  platform::http::Client http;
  std::shared_ptr<LlmClientCell> llm_http;
  std::shared_ptr<PeerState> peer_state;
  std::shared_ptr<AgentDebugStore> agent_debug;
  std::shared_ptr<SharedClientConfig> config;
  std::string lobby_host;
  std::uint16_t port = 0;
  std::string bind_address;
  std::shared_ptr<NetworkControlChannel> network_control;
  std::shared_ptr<ResyncChannel> cluster_resync;
  std::shared_ptr<ResyncChannel> swarm_resync;
  std::shared_ptr<std::atomic<bool>> setup_complete;
  std::shared_ptr<std::atomic<bool>> llm_ready;
  // Grows by one with every publication of the local catalogue.
  std::shared_ptr<std::atomic<std::uint64_t>> catalog_generation;
  std::shared_ptr<GpuMonitorState> gpu_monitor;
  // ZURERA_GPU_PROBE, read once when the state is built.
  GpuProbeMode gpu_probe = GpuProbeMode::Auto;
  TxDb tx_db;
  std::shared_ptr<RequestRateTracker> request_rates;
  std::shared_ptr<SharedConnectionTable> connections;
  std::shared_ptr<PeerModerationChannel> peer_moderation;
  std::shared_ptr<IceServerList> ice_servers;
  // Bounds of requests the proxy hands to the peer network.
  RemoteLimits proxy_remote_limits;
  // A small pool for blocking work that is not the store's (GPU vendor tools).
  std::shared_ptr<boost::asio::thread_pool> blocking;
  // The status entries of the local model runs, in memory for the run's life.
  std::shared_ptr<ModelRunBoard> model_runs;
  // The offers that wait for the user and the model starts asked for, of
  // every cluster and swarm: written by the lobby sessions and swarm nodes.
  std::shared_ptr<OfferBoard> offers;
  // What the cluster lobby sessions learnt and show, their links, the model
  // lists the clusters advertise, and the table of open sessions.
  std::shared_ptr<LobbyState> lobby_state;
  std::shared_ptr<LobbyLinks> lobby_links;
  std::shared_ptr<NetworkModelMaps> network_models;
  // The newest rebuild of the network catalogue that reached the peer state.
  std::shared_ptr<CatalogGeneration> network_catalog_generation;
  std::shared_ptr<LobbySessions> lobby_sessions;
  // The time of the lobby sessions' advertisement ticks.
  std::shared_ptr<const SessionClock> lobby_clock = steady_session_clock();
  // Where this process's inference vault listens, once its listener runs.
  std::shared_ptr<VaultEndpoint> vault_endpoint;

  ManagerResync resync() const { return {cluster_resync, swarm_resync}; }
};

struct AppStateParts {
  std::shared_ptr<PeerState> peer_state;
  std::shared_ptr<SharedClientConfig> config;
  std::string lobby_host;
  std::uint16_t port = 0;
  std::string bind_address;
  std::shared_ptr<NetworkControlChannel> network_control;
  std::shared_ptr<ResyncChannel> cluster_resync;
  std::shared_ptr<ResyncChannel> swarm_resync;
  bool setup_complete = false;
  TxDb tx_db;
  std::shared_ptr<RequestRateTracker> request_rates;
  std::shared_ptr<SharedConnectionTable> connections;
  std::shared_ptr<PeerModerationChannel> peer_moderation;
};

// Builds the record, its two HTTP clients (the LLM client's TLS check and
// time limit follow the configuration; a client that cannot be built falls
// back to the default client) and the LLM registry, whose stored API keys are
// read from the store under the peer's current identity. The settings from the
// environment that the tasks use are read here, once. Cannot fail.
std::shared_ptr<AppState> build_app_state(AppStateParts parts, const ClientConfig& config);

// Puts a rebuilt network catalogue into the peer state unless a newer one is there.
PublishCatalog network_catalog_publisher(const AppState& state);

// The narrow records the routes take, sharing the state's handles. The proxy's
// settings from the environment are read here, when the routes are built.
std::shared_ptr<ProxyContext> proxy_context(const AppState& state);
std::shared_ptr<ClientApiContext> client_api_context(const AppState& state);
// What the local model runs use of the state.
SharedModelRunContext model_run_context(const AppState& state);

}  // namespace zurera
