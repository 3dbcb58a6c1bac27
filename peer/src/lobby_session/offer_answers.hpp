#pragma once
// Answers this peer gives through its lobby session: to connection offers
// and model-start offers (automatically or for the user), the model starts
// the user asks for, and moderation. Each action item of a session runs as a
// task of its own and prints its own failure line.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "lobby_session/lobby_session.hpp"
#include "platform/json/uuid.hpp"

namespace zurera {

// "connect_{n}": n counts from 1 across all sessions of the process.
std::string next_connect_request_id();

// The session's cluster id as a UUID, or the nil UUID when it is not one.
platform::json::Uuid cluster_uuid_or_nil(const std::string& cluster_id);

// Removes the waiting offer, grants an allowance for an approval that names
// its requester and model, and sends respondconnectoffer.
boost::asio::awaitable<Result<void>> respond_connect_offer(LobbySession& session, std::string req_id,
                                                           std::optional<std::string> requested_by,
                                                           std::optional<std::string> model, bool accept);

// Removes the waiting offer, sends respondmodelstart and, for an acceptance
// with a model, starts the model in a task of its own.
boost::asio::awaitable<Result<void>> accept_model_start_offer(std::shared_ptr<LobbySession> session,
                                                              std::string req_id,
                                                              std::optional<std::string> model, bool accept);

// Closes this peer's direct session with a peer (moderation, bans).
boost::asio::awaitable<void> close_peer_sessions(std::shared_ptr<LobbySession> session, std::string peer_id);

// The tasks of the session's action channels.
boost::asio::awaitable<void> run_connection_action(std::shared_ptr<LobbySession> session,
                                                   ConnectionAction action);
boost::asio::awaitable<void> run_model_start_action(std::shared_ptr<LobbySession> session,
                                                    ModelStartAction action);
boost::asio::awaitable<void> run_moderation_action(std::shared_ptr<LobbySession> session,
                                                   ModerationAction action);

}  // namespace zurera
