/*
 * Fetches the lobby's public configuration and reduces it to the text of one field. The reply
 * passes three checks in turn (transport, HTTP status, JSON), and the first that fails supplies
 * the error text.
 */
#include "peer_core/lobby_probe.hpp"

#include "lobby_url.hpp"
#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

namespace {

struct LobbyConfigResponse {
  std::string peer_registration;
};
const json::Record<LobbyConfigResponse>& json_record(json::For<LobbyConfigResponse>) {
  static const auto r = json::Record<LobbyConfigResponse>("LobbyConfigResponse")
                            .required("peer_registration", &LobbyConfigResponse::peer_registration);
  return r;
}

}  // namespace

// The client is held by reference across the request, so it must outlive the awaitable; the host
// is taken by value and lives in the coroutine.
boost::asio::awaitable<Result<std::string>> fetch_lobby_config(const platform::http::Client& client,
                                                               std::string lobby_host) {
  const std::string url = lobby_http_url(lobby_host, "/api/public/config");
  const auto reply = co_await client.get(url);
  // Must precede the status check, because a failed result holds no reply to look at.
  if (!reply) co_return fail("Lobby unreachable at " + url + ": " + reply.error());
  if (!reply->ok()) {
    co_return fail("Lobby config fetch failed (" + platform::http::status_text(reply->status) + "): " + reply->body);
  }
  auto parsed = json::read<LobbyConfigResponse>(reply->body);
  if (!parsed) co_return fail(parsed.error());
  co_return std::move(parsed->peer_registration);
}

}  // namespace zurera
