#pragma once
// The advertisement of this peer's models, GPU record and readiness to one
// cluster's lobby ("updatemodels"). Sent when forced (after each
// registration) or when it differs from what was last advertised; an
// unchanged one is not sent again, also when the catalogue changed in what is
// not advertised. Also keeps the lobby state's copy of the local catalogue
// current.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "config/client_config.hpp"
#include "lobby_session/lobby_session.hpp"
#include "platform/tasks/task_handle.hpp"

namespace zurera {

// Advertises what the attached servers last answered (the registry's
// catalogue): it never waits for a listing of theirs.
boost::asio::awaitable<platform::http::NetResult<void>> advertise_models_to_lobby(LobbySession& session,
                                                                                  bool force);

// An advertisement (not forced) of a registered session that still runs; a
// failure is reported as "⚠️ Model poll failed: {}".
boost::asio::awaitable<void> advertise_when_registered(std::shared_ptr<LobbySession> session);

// Lists the attached servers beside the session's loop (a server whose listing
// is still on its way is left to it). An answer that changes the catalogue's
// models is published by the registry, whose resync has every session
// advertise at once.
platform::tasks::TaskHandle start_lobby_listing(const std::shared_ptr<LobbySession>& session);

// The session is stopped for good (its cluster left or switched off, or the
// peer core stopping): the lobby is told first, with an advertisement of no
// models, that this peer lends nothing there any more, so that the others
// stop listing its models at once; then the socket closes (bounded), which
// ends the session's loop.
boost::asio::awaitable<void> leave_lobby(LobbySession& session);

// Whether this peer accepts jobs in the session's cluster (false: maintenance).
bool cluster_accepting_jobs(const LobbySession& session);

// The first membership with this cluster id, byte for byte.
const ClusterMembership* find_cluster_membership(const ClientConfig& config, const std::string& cluster_id);

// " from {city}, {country}" ("?" for an absent part), or nothing without a location.
std::string location_suffix(const std::optional<PeerInfo>& location);

}  // namespace zurera
