#pragma once
// The peer core's main run: settings and start-up lines, configuration, lobby
// probe, container bootstrap, store, identity refresh, location; then the
// shared state and its channels, the long-running tasks in their order, the
// client server, and the wait that ends the run.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/client_config.hpp"
#include "p2p_protocol/peer_info.hpp"
#include "peer_core/container_bootstrap.hpp"
#include "peer_core/network_control.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

// Why a refresh of the stored identity failed: only the lobby's explicit
// rejection of the identity clears it; an unreachable lobby or a time-out
// keeps it for the next start.
struct IdentityRefreshError {
  bool rejected = false;
  std::string text;
};
using IdentityRefresh = std::expected<void, IdentityRefreshError>;

// The lobby-side operations of the start-up, and the manager loops. Members
// left empty are skipped (their part of the program is not built in).
struct PeerCoreParts {
  // Registration for the container bootstrap.
  RegisterPeer register_peer;
  // Registers the stored identity again; changes and saves the configuration
  // when the lobby accepts it.
  std::function<boost::asio::awaitable<IdentityRefresh>(const platform::http::Client&, ClientConfig&,
                                                        const TxDb&)>
      refresh_peer_registration;
  std::function<boost::asio::awaitable<std::optional<PeerInfo>>()> lookup_location;
  // Long-running tasks started with the shared state.
  std::function<void(const PeerServices&)> spawn_lobby_monitor;
  std::function<void(const PeerServices&)> spawn_llm_monitor;
  ManagerBody run_cluster_manager;
  ManagerBody run_swarm_manager;
  // The inference sidecar's task body, started when ZURERA_INFERENCE_SIDECAR is on.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<AppState>)> run_inference_vault_listener;
};

// Acts on a failed refresh: on a rejection prints "⚠️ Lobby peer identity
// rejected: {}", clears the identity and saves (a failed save is returned);
// otherwise prints a warning and keeps the identity.
Result<void> handle_identity_refresh_failure(ClientConfig& config, const IdentityRefreshError& error);

// How the run ended: the cluster manager's task ended, or `stop` completed.
enum class RunEnd { cluster_manager, stopped };

// The whole run. args[0] is the program. Ends with an error when a start-up
// step fails or the client server cannot start; otherwise when the cluster
// manager ends or `stop` completes (a termination signal).
boost::asio::awaitable<Result<RunEnd>> run_peer_core(std::vector<std::string> args, PeerCoreParts parts,
                                                     std::function<boost::asio::awaitable<void>()> stop);

}  // namespace zurera
