#pragma once
// The loop of one lobby session: the only reader of the socket. Each received
// message and each action item runs as a task of its own, so a slow one never
// holds up the reading; at most kLobbyMessageTasks messages are handled at
// once, and a lobby that sends faster waits on the socket instead of growing
// memory. The advertisement tick is the one piece of work the loop does itself:
// it advertises what the attached servers last answered, while their listing
// runs beside the loop.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "lobby_session/lobby_session.hpp"

namespace zurera {

// Writes one message as compact JSON in one text frame. Kind closed: the
// link is gone.
boost::asio::awaitable<platform::http::NetResult<void>> send_lobby_message(LobbySession& session,
                                                                           const ProtocolMessage& message);

// Runs until the lobby closes the socket, the link breaks, the session
// leaves the lobby (leave_lobby) or the task is stopped. On a close or a
// break: the line that says so on stderr and the cluster's status refreshed
// as not connected. The channels' items are handled until the caller closes
// them; the session's direct sessions are left open (a new session of the
// same cluster takes them over).
boost::asio::awaitable<void> run_lobby_session(std::shared_ptr<LobbySession> session,
                                               SessionChannels channels);

}  // namespace zurera
