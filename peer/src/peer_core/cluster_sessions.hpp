#pragma once
// The cluster manager's body as far as it is built: the lobby sessions of the
// joined clusters, kept open by the session keeper over the application state.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "lobby_session/lobby_session.hpp"
#include "peer_core/manager_slots.hpp"
#include "webrtc/channel_hooks.hpp"

namespace zurera {

// The sessions' view of the state. refresh registers the stored identity
// again on a copy of the configuration and writes back only the identity.
std::shared_ptr<LobbySessionContext> lobby_session_context(const std::shared_ptr<AppState>& state);

// The encrypted data-channel service on the channels of the WebRTC sessions:
// the state's configuration, store, LLM servers and request statistics, its
// usage reports sent on the lobby session of the request's cluster.
DataChannelHooks cluster_data_channel_hooks(const std::shared_ptr<AppState>& state);

// Registers the stored identity again without holding the configuration's
// lock across the request; the accepted identity is written back and saved
// under the lock. A blank peer id sends nothing.
boost::asio::awaitable<Result<void>> refresh_identity(std::shared_ptr<AppState> state);

// Runs the session keeper, publishes the cluster proxy command queue and
// passes the commands and the moderation actions on to the sessions;
// ends only when stopped.
boost::asio::awaitable<void> run_cluster_lobby_sessions(ManagerInputs inputs);

}  // namespace zurera
