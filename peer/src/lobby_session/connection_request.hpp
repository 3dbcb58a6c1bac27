#pragma once
// The consumer's side of a connection: a proxy command routed to a cluster's
// lobby session asks the lobby for a provider, waits (bounded) for the
// approval, applies the trust policy and hands the command to the session's
// direct sessions. Every failure reaches the waiting request as an error
// text on its reply channel.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "lobby_session/lobby_session.hpp"

namespace zurera {

// One task per command taken from the session's proxy command channel.
boost::asio::awaitable<void> request_provider_connection(std::shared_ptr<LobbySession> session,
                                                         ProxyCommand command);

}  // namespace zurera
