/*
 * Makes two HTTP calls to the lobby: fetching its public configuration and joining a cluster by
 * name and optional password. Each builds its URL, awaits the reply, turns a transport error or a
 * non-success status into a failure text, and decodes the body only after both checks.
 */
#include "lobby/lobby_calls.hpp"

#include <nlohmann/json.hpp>

#include "config/lobby_url.hpp"
#include "lobby/lobby_reply.hpp"
#include "lobby/lobby_transport.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json.hpp"

namespace zurera {

namespace http = platform::http;

namespace {

Result<ClusterResponse> read_cluster_response(std::string_view body) {
  return platform::json::read<ClusterResponse>(body);
}

}  // namespace

// The address is taken by value so that the coroutine frame owns it across the suspension.
boost::asio::awaitable<Result<LobbyConfigResponse>> fetch_lobby_config(http::Client client,
                                                                       std::string lobby_address) {
  const std::string url = lobby_http_url(lobby_address, "/api/public/config");
  auto reply = co_await client.get(url);
  if (!reply) co_return fail(map_lobby_unreachable_startup(url, reply.error()));
  if (!reply->ok()) {
    co_return fail("Lobby config fetch failed (" + http_status_text(reply->status) +
                   "): " + reply_body_text(*reply));
  }
  co_return decode_reply_body(*reply, read_lobby_config_response);
}

std::string cluster_join_body(std::string_view cluster_name, const std::optional<std::string>& password) {
  // Written member by member: the lobby reads "name" before "password".
  nlohmann::ordered_json body;
  body["name"] = std::string(platform::core::trim_unicode(cluster_name));
  // A blank password is sent as null, like a missing one. Any other goes out untrimmed, unlike the
  // name: " a " keeps its spaces.
  if (password && !platform::core::is_blank(*password)) {
    body["password"] = *password;
  } else {
    body["password"] = nullptr;
  }
  // With the replace handler, invalid UTF-8 in the name or password becomes U+FFFD; the default
  // handler would throw. The indent of -1 keeps the body on one line.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

boost::asio::awaitable<Result<ClusterResponse>> join_cluster_via_lobby(http::Client client,
                                                                       std::string lobby_address,
                                                                       std::string cluster_name,
                                                                       std::optional<std::string> password) {
  const std::string url = lobby_http_url(lobby_address, "/api/clusters/join");
  http::ClientRequest request;
  request.method = "POST";
  // Copied, since url is still needed for the error text after the request has been moved away.
  request.url = url;
  request.headers.set("Content-Type", "application/json");
  request.body = cluster_join_body(cluster_name, password);
  // The same test as in cluster_join_body, so the check runs just when a password is really in the
  // body, and before it is sent.
  if (password && !platform::core::is_blank(*password)) warn_if_plain_lobby(url);
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return fail(lobby_error_text(url, reply.error()));
  if (!reply->ok()) {
    co_return fail("Cluster join failed (" + http_status_text(reply->status) +
                   "): " + reply_body_text(*reply));
  }
  co_return decode_reply_body(*reply, read_cluster_response);
}

}  // namespace zurera
