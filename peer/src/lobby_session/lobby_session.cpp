/*
 * Sets up what a lobby session shares among its tasks: the strand-bound tables, the action
 * channels and the socket. Reading, writing and closing are passed on to the one WebSocket, while
 * the tables abort the process when touched from another executor.
 */
#include "lobby_session/lobby_session.hpp"

#include <cstdio>
#include <cstdlib>

#include "lobby_session/session_env.hpp"
#include "lobby_session/session_limits.hpp"

namespace zurera {

// Each channel buffers up to kLobbyActionCapacity actions, so a sender need not meet a waiting
// receiver.
SessionChannels::SessionChannels(const boost::asio::any_io_executor& executor)
    : connection_actions(std::make_shared<ActionChannel<ConnectionAction>>(executor, kLobbyActionCapacity)),
      model_start_actions(std::make_shared<ActionChannel<ModelStartAction>>(executor, kLobbyActionCapacity)),
      moderation_actions(std::make_shared<ActionChannel<ModerationAction>>(executor, kLobbyActionCapacity)),
      proxy_commands(std::make_shared<ActionChannel<ProxyCommand>>(executor, kLobbyActionCapacity)) {}

// Wakes waiting receivers with an error and makes later sends fail; actions already buffered can
// still be received.
void SessionChannels::close() {
  connection_actions->close();
  model_start_actions->close();
  moderation_actions->close();
  proxy_commands->close();
}

void touched_off_its_strand(const char* table) {
  std::fprintf(stderr, "fatal: the lobby session's %s was touched off the session's strand\n", table);
  std::abort();
}

// The tables take the member strand, not the parameter strand_, which has been moved from by then.
// This works because strand is declared before them in the class; moving it below would hand them
// an uninitialised executor.
LobbySession::LobbySession(boost::asio::any_io_executor strand_, std::string cluster_id_,
                           std::optional<std::string> cluster_name_, std::string peer_id,
                           std::shared_ptr<LobbySessionContext> context_, platform::http::WebSocket socket,
                           std::vector<IceServerConfig> ice_servers_)
    : strand(std::move(strand_)),
      cluster_id(std::move(cluster_id_)),
      cluster_name(std::move(cluster_name_)),
      context(std::move(context_)),
      poll_interval_secs(model_poll_secs()),
      advertised_fingerprint("advertised fingerprint", strand),
      own_name("own name", strand, std::move(peer_id)),
      connect_waiters("connect waiters", strand),
      peer_list_waiters("peer list waiters", strand),
      connect_allowances("connect allowances", strand, ConnectAllowanceTable(kConnectAllowanceLifetime)),
      peer_attestation("peer attestation", strand),
      ice_servers("ICE servers", strand, std::move(ice_servers_)),
      socket_(std::make_shared<platform::http::WebSocket>(std::move(socket))) {}

boost::asio::awaitable<platform::http::NetResult<void>> LobbySession::send_text(std::string frame) {
  // Not a coroutine itself: it returns the socket's awaitable, which the caller has to co_await.
  return socket_->send_text(std::move(frame));
}

boost::asio::awaitable<platform::http::NetResult<platform::http::WebSocketMessage>> LobbySession::next(
    std::chrono::milliseconds timeout) {
  return socket_->next(timeout);
}

boost::asio::awaitable<void> LobbySession::close() {
  return socket_->close();
}

}  // namespace zurera
