#pragma once
// The status record of every configured cluster, rebuilt whenever a session's
// link to the lobby changes (opened, registered, ended) and kept in the lobby
// state for the client status. No lock is held while another is taken: each
// shared record is copied out in turn (configuration first), the list built
// outside every lock and stored whole, so two rebuilds can never block each
// other; the last to store wins.
#include <boost/asio/awaitable.hpp>

#include "lobby_session/lobby_session.hpp"

namespace zurera {

// Records the session's lobby-connected flag, then rebuilds the list. A
// cluster that is not connected keeps its last error.
boost::asio::awaitable<void> refresh_cluster_status(LobbySession& session, bool lobby_connected);

// The rebuild alone, from the shared records of the context.
void rebuild_cluster_statuses(LobbySessionContext& context);

}  // namespace zurera
