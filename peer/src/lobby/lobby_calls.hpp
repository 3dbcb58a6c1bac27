#pragma once
// Two one-shot lobby calls: the lobby's public configuration (its
// peer-registration mode), used as the start-up probe and by the client API,
// and joining a cluster by name. Neither retries, caches or touches shared state.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "config/cluster_response.hpp"
#include "lobby/lobby_records.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace zurera {

// GET {lobby}/api/public/config. Errors: "Lobby unreachable at {url}: {client
// error}", "Lobby config fetch failed ({status}): {body}", or the decoding error.
boost::asio::awaitable<Result<LobbyConfigResponse>> fetch_lobby_config(platform::http::Client client,
                                                                       std::string lobby_address);

// POST {lobby}/api/clusters/join with {"name": trimmed name, "password": the
// password unchanged, or null when none or blank}. Errors: the client's own
// text (no prefix), "Cluster join failed ({status}): {body}", or the decoding error.
boost::asio::awaitable<Result<ClusterResponse>> join_cluster_via_lobby(platform::http::Client client,
                                                                       std::string lobby_address,
                                                                       std::string cluster_name,
                                                                       std::optional<std::string> password);

// The join body as sent.
std::string cluster_join_body(std::string_view cluster_name, const std::optional<std::string>& password);

}  // namespace zurera
