#pragma once
// The container bootstrap: a peer started in a container with a cluster name
// or a room group in its environment registers itself with the lobby, joins
// the named public cluster and saves the result, so that it comes up as a
// cluster member without anyone finishing setup in the dashboard.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/client_config.hpp"
#include "config/client_config_env.hpp"
#include "config/cluster_response.hpp"
#include "lobby/lobby_records.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

// How long the bootstrap waits for the lobby to answer /api/public/peers
// before it gives up (and the peer starts without the bootstrap).
inline constexpr std::chrono::seconds kLobbyWaitBound{120};
inline constexpr std::chrono::seconds kLobbyWaitPause{1};

// Registers this peer with the lobby (peer id or none, credentials or none)
// and copies the identity of the reply into the configuration.
using RegisterPeer = std::function<boost::asio::awaitable<Result<void>>(
    const platform::http::Client&, const TxDb&, ClientConfig&, std::optional<std::string> peer_id,
    std::optional<ServiceCredentials> credentials)>;

// ZURERA_CLUSTER_NAME (or, only when unset, ZURERA_ROOM_NAME) non-blank, or
// ZURERA_ROOM_GROUP set.
bool container_bootstrap_triggered();

// ZURERA_FORCE_DOCKER_ROOM or ZURERA_FORCE_DOCKER_CLUSTER exactly "1".
bool container_bootstrap_forced();

// Polls /api/public/peers once a pause until it answers 2xx; false when
// `bound` passed first.
boost::asio::awaitable<bool> wait_for_lobby(const platform::http::Client& lobby, std::string lobby_host,
                                            std::chrono::milliseconds bound, std::chrono::milliseconds pause);

// The bootstrap's steps, on the start-up's store. `lobby_config` is the
// start-up probe's answer; none when the probe failed, and the bootstrap then
// asks the lobby itself. Every failure prints its line and ends the bootstrap.
boost::asio::awaitable<void> run_container_bootstrap(const platform::http::Client& lobby,
                                                     ClientConfig& config, const TxDb& db,
                                                     const std::optional<LobbyConfigResponse>& lobby_config,
                                                     const RegisterPeer& register_peer,
                                                     std::chrono::milliseconds wait_bound);

}  // namespace zurera
