#pragma once
// The peer core's main run: settings and start-up lines, configuration,
// container bootstrap, store; then the shared state and its channels, the
// long-running tasks in their order, the client server, and the wait that ends
// the run. Nothing before the port opens waits on the lobby but the container
// bootstrap: the lobby probe, the identity refresh and the location lookup run
// beside the open port. A stop ends every wait of the start-up at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/client_config.hpp"
#include "lobby/lobby_records.hpp"
#include "p2p_protocol/peer_info.hpp"
#include "peer_core/container_bootstrap.hpp"
#include "peer_core/network_control.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

// Why a refresh of the stored identity failed. `peer_unknown` only for the
// lobby's plain verdict that it does not know the peer (the only failure that
// drops the identity); an unreachable or silent lobby, a server error, a
// wrong password or any other refusal keep it for the next start.
struct IdentityRefreshError {
  bool peer_unknown = false;
  std::string text;
};
// The lobby's reply to the registration of the stored identity.
using IdentityRefresh = std::expected<RegisterPeerResponse, IdentityRefreshError>;

// The lobby-side operations of the start-up, and the manager loops. Members
// left empty are skipped (their part of the program is not built in).
struct PeerCoreParts {
  // Registration for the container bootstrap.
  RegisterPeer register_peer;
  // Registers the stored identity of `config` (a copy) again; the caller keeps
  // what it wants of the reply.
  std::function<boost::asio::awaitable<IdentityRefresh>(const platform::http::Client&, ClientConfig config,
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
  // Told what the start-up does now, as a person would read it ("waiting for
  // the lobby at … (Docker bootstrap)"), for a caller that waits on the port.
  std::function<void(std::string)> note_step;
};

// The start of a run's error when the local server could not start: the run
// has written that error, and what to do about it, to standard error already.
inline constexpr std::string_view kClientServerErrorPrefix = "Client server error: ";

// How the run ended: the cluster manager's task ended, or `stop` completed.
enum class RunEnd { cluster_manager, stopped };

// The whole run. args[0] is the program. Ends with an error when a start-up
// step fails or the client server cannot start; otherwise when the cluster
// manager ends or `stop` completes (a termination signal).
boost::asio::awaitable<Result<RunEnd>> run_peer_core(std::vector<std::string> args, PeerCoreParts parts,
                                                     std::function<boost::asio::awaitable<void>()> stop);

}  // namespace zurera
