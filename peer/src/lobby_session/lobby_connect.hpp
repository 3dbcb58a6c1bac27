#pragma once
// Opening one cluster's lobby session: the registration refresh, the choice of
// ICE servers, the signed URL and one bounded connect attempt. The caller owns
// the retries.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lobby_session/lobby_session.hpp"

namespace zurera {

struct SessionTarget {
  std::string peer_id;
  std::string cluster_id;
  std::string lobby_address;
  std::optional<std::string> cluster_name;
};

// The first non-empty of: ZURERA_ICE_SERVERS, the signed lobby request, the
// public lobby request, the default STUN server. Lobby failures are skipped
// silently.
boost::asio::awaitable<std::vector<IceServerConfig>> choose_ice_servers(const LobbySessionContext& context,
                                                                        const std::string& peer_id,
                                                                        const std::string& lobby_address);

// "{ws base}/ws?name={peer id}&cluster_id={pe}&timestamp={pe}&signature={pe}",
// signed now; the signing error's own text when the peer id cannot be signed.
boost::asio::awaitable<Result<std::string>> signed_lobby_ws_url(const TxDb& db, const SessionTarget& target);

// One attempt. Errors: "peer_id required for lobby WebSocket connection",
// "pre-connect device key sync failed: {}", the signing error, "lobby
// WebSocket connect timed out after 15s ({base}/ws)", "lobby WebSocket connect
// failed ({base}/ws): {}". On success the cluster's status shows the session
// (not yet registered).
boost::asio::awaitable<Result<std::shared_ptr<LobbySession>>> connect_lobby_websocket(
    SessionTarget target, std::shared_ptr<LobbySessionContext> context);

}  // namespace zurera
