#pragma once
// Acting on one message of the lobby: the registration, the cluster's model
// list, the answers to this peer's own requests (peers for a model,
// connection requests), connection and model-start offers, model-start
// progress, moderation results, and route messages (handed to the WebRTC
// side). Messages the peer only sends are dropped.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "lobby_session/lobby_session.hpp"

namespace zurera {

boost::asio::awaitable<Result<void>> handle_lobby_message(std::shared_ptr<LobbySession> session,
                                                          ProtocolMessage message);

// " -> {name} [{loaded}/{peers} loaded]" or " -> {name} [{peers} peer(s)]".
std::string available_model_line(const nlohmann::json& entry);

// Whether a route payload belongs to this room: its "cluster_id" text, or
// (only when that key is absent) its "room_id" text, equals the room id.
bool payload_matches_room(const nlohmann::json& payload, const std::string& room_id);

// What a connectupdate delivers to the request that waits for it: none for a
// status that ends nothing. allow_unattested: the configuration's switch.
std::optional<ConnectOutcome> connect_update_outcome(const ProtocolMessage::ConnectUpdate& update,
                                                     bool allow_unattested);

}  // namespace zurera
