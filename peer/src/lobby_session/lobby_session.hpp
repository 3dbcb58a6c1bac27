#pragma once
// One cluster's lobby session: the signed WebSocket to the lobby and the
// state that the session's loop, its message tasks and its action tasks
// share. They all run on the session's strand (its WebRTC sessions and data
// channels too), so its tables take no lock: each checks that its caller runs
// there.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/shared_client_config.hpp"
#include "gpu/probe_mode.hpp"
#include "llm_registry/llm_registry.hpp"
#include "lobby_session/connect_allowance.hpp"
#include "lobby_session/direct_sessions.hpp"
#include "lobby_session/lobby_links.hpp"
#include "lobby_session/session_clock.hpp"
#include "lobby_session/session_limits.hpp"
#include "network/catalog_merge.hpp"
#include "network/connection_table.hpp"
#include "network/ice_servers.hpp"
#include "network/lobby_state.hpp"
#include "network/model_start_action.hpp"
#include "network/offer_board.hpp"
#include "p2p_protocol/protocol_message.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"
#include "platform/http/websocket_client.hpp"
#include "platform/runtime/running_in.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

// Bit 0 of the attestation flags the lobby states about a peer: an attested build.
inline constexpr std::uint64_t kAttestedBuild = 1;

// Ends the process with a message naming the table: a caller off the
// session's strand would race the tasks that run on it.
[[noreturn]] void touched_off_its_strand(const char* table);

// A value that only its owner (the session's strand) reads and changes.
template <typename T>
class StrandOwned {
 public:
  StrandOwned(const char* name, boost::asio::any_io_executor owner, T value = T())
      : name_(name), owner_(std::move(owner)), value_(std::move(value)) {}
  // fn(T&), called on the owner only; it must not suspend.
  template <typename F>
  auto with(F&& fn) {
    if (!platform::runtime::running_in(owner_)) [[unlikely]] {
      touched_off_its_strand(name_);
    }
    return std::forward<F>(fn)(value_);
  }

 private:
  const char* name_;
  boost::asio::any_io_executor owner_;
  T value_;
};

// The user's answer to a waiting connection offer.
struct ConnectionAction {
  std::string req_id;
  bool accept = false;
  std::optional<std::string> cluster_id;
};

// Dropping a peer's sessions, or reporting the peer to the lobby.
struct ModerationAction {
  enum class Kind { block, report };
  Kind kind = Kind::block;
  std::string peer_id;
  std::optional<std::string> reason;  // report only
};

template <typename T>
using ActionChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// The outcome a connection request waits for: the provider, the flags the
// lobby states about it and the model it approved, or the reason it failed.
struct ConnectApproval {
  std::string provider_peer;
  std::uint64_t attestation_flags = 0;
  std::string model;
};
using ConnectOutcome = std::expected<ConnectApproval, std::string>;
using ConnectSlot = ActionChannel<ConnectOutcome>;
using PeerListSlot = ActionChannel<std::vector<std::string>>;

class LobbySession;

// A model start this peer accepted: what the model runner needs. Its
// progress goes to the lobby through the session's sink.
struct AcceptedModelStart {
  std::string cluster_id;
  std::string req_id;
  std::string model;
};

// The shared handles every session of the peer core uses, and the parts of
// other subsystems it hands work to (left empty where not built in).
struct LobbySessionContext {
  LobbySessionContext(platform::http::Client client, TxDb db)
      : http(std::move(client)), tx_db(std::move(db)) {}

  platform::http::Client http;
  TxDb tx_db;
  std::shared_ptr<SharedClientConfig> config;
  std::shared_ptr<IceServerList> ice_servers;
  SharedLlmRegistry llm_registry;
  // Raised by every change of the local catalogue.
  std::shared_ptr<std::atomic<std::uint64_t>> catalog_generation;
  std::shared_ptr<SharedConnectionTable> connections;
  std::shared_ptr<NetworkModelMaps> network_models;
  PublishCatalog publish_network_catalog;
  std::shared_ptr<LobbyState> lobby_state;
  // Where the sessions' offers and model starts wait for the user, under
  // their cluster: the peer core's board, shared with the swarm nodes.
  std::shared_ptr<OfferBoard> offers = std::make_shared<OfferBoard>();
  std::shared_ptr<LobbyLinks> lobby_links;
  // Whether the GPU thermal guard holds the peer's jobs.
  std::function<bool()> thermal_paused;
  GpuProbeMode gpu_probe = GpuProbeMode::Auto;
  // Registers the stored identity with the lobby again (the configuration's
  // lock is not held while it runs).
  std::function<boost::asio::awaitable<Result<void>>()> refresh_registration;
  // A CA file (PEM) the lobby's certificate is checked against; tests.
  std::string extra_ca_file;
  std::chrono::milliseconds connect_bound = kLobbyConnectBound;
  // WebRTC negotiation of a route message, in place of the direct sessions
  // (tests); none and no direct sessions: routes are refused.
  std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<LobbySession>, ProtocolMessage::Route)>
      handle_route;
  // Closes this peer's direct sessions with a peer, in place of the direct
  // sessions (tests); none and no direct sessions: nothing to close.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<LobbySession>, std::string)> close_peer_session;
  // The direct sessions of a new lobby session (made when its loop starts);
  // none: only the hooks above see routes and closes.
  std::function<std::shared_ptr<DirectSessions>(const std::shared_ptr<LobbySession>&,
                                                const boost::asio::any_io_executor&)>
      make_direct_sessions;
  // Rebuilds the live-connection list of the client status from the
  // connection table (after a direct session opened, changed or closed, and
  // on the keeper's tick); none: the list is not kept.
  std::function<boost::asio::awaitable<void>()> refresh_connections;
  // How long a connection request waits for the lobby's answer.
  std::chrono::milliseconds connect_approval_bound = kConnectApprovalBound;
  // Runs an accepted model start; none: the start is reported failed.
  std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<LobbySession>, AcceptedModelStart)>
      run_model_start;
  // The time of the sessions' advertisement ticks.
  std::shared_ptr<const SessionClock> clock = steady_session_clock();
};

// The channels through which the rest of the peer core asks a session to act.
struct SessionChannels {
  explicit SessionChannels(const boost::asio::any_io_executor& executor);
  std::shared_ptr<ActionChannel<ConnectionAction>> connection_actions;
  std::shared_ptr<ActionChannel<ModelStartAction>> model_start_actions;
  std::shared_ptr<ActionChannel<ModerationAction>> moderation_actions;
  std::shared_ptr<ActionChannel<ProxyCommand>> proxy_commands;
  void close();
};

class LobbySession : public std::enable_shared_from_this<LobbySession> {
 public:
  // strand: the executor the session's loop and tasks run on, which owns its tables.
  LobbySession(boost::asio::any_io_executor strand, std::string cluster_id,
               std::optional<std::string> cluster_name, std::string peer_id,
               std::shared_ptr<LobbySessionContext> context, platform::http::WebSocket socket,
               std::vector<IceServerConfig> ice_servers);

  const boost::asio::any_io_executor strand;
  const std::string cluster_id;
  const std::optional<std::string> cluster_name;
  const std::shared_ptr<LobbySessionContext> context;
  // The write half as the rest of the peer core sees it: one whole frame per
  // call, concurrent writers never interleave, fails once the socket closed.
  boost::asio::awaitable<platform::http::NetResult<void>> send_text(std::string frame);
  // The next frame; only the session's loop reads.
  boost::asio::awaitable<platform::http::NetResult<platform::http::WebSocketMessage>> next(
      std::chrono::milliseconds timeout);
  // The closing handshake (bounded); later sends fail.
  boost::asio::awaitable<void> close();

  const std::uint64_t poll_interval_secs;
  std::atomic<std::uint64_t> advertised_version{0};
  // What this session last advertised to its lobby: the maintenance or
  // no-server marker, or the fingerprint of a list. Each cluster's lobby is
  // compared with what it was sent itself; with one record for all sessions,
  // a change that one session sent was never sent to the other clusters, and
  // a cluster in maintenance and one accepting jobs resent at every tick.
  StrandOwned<std::optional<std::string>> advertised_fingerprint;
  // Set once the lobby has registered the session.
  std::atomic<bool> registered{false};
  // Set by the loop when the session has ended: a registration handled
  // after that no longer marks the cluster connected.
  std::atomic<bool> ended{false};
  // Set when the session is stopped for good (its cluster left or switched
  // off, or the peer core stopping): the lobby has been told, and what it
  // still sends is not taken.
  std::atomic<bool> leaving{false};
  // How many advertisement ticks the loop has handled.
  std::atomic<std::uint64_t> ticks_handled{0};

  StrandOwned<std::string> own_name;
  StrandOwned<std::unordered_map<std::string, std::shared_ptr<ConnectSlot>>> connect_waiters;
  StrandOwned<std::unordered_map<std::string, std::shared_ptr<PeerListSlot>>> peer_list_waiters;
  StrandOwned<ConnectAllowanceTable> connect_allowances;
  StrandOwned<std::unordered_map<std::string, std::uint64_t>> peer_attestation;
  StrandOwned<std::vector<IceServerConfig>> ice_servers;
  // Set once, before the loop reads the first message; none without WebRTC.
  std::shared_ptr<DirectSessions> direct_sessions;

 private:
  std::shared_ptr<platform::http::WebSocket> socket_;
};

}  // namespace zurera
