/*
 * Makes one connect attempt in a fixed order: refresh the registration, choose and publish the ICE
 * servers, sign the WebSocket URL, then open the socket under a time limit. A failed refresh,
 * signing or connect ends the attempt with an error text, whereas the ICE choice falls through its
 * sources to a built-in default and cannot fail the attempt. The session is created only once the
 * socket is open, and starts out as not connected in the cluster status.
 */
#include "lobby_session/lobby_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/lobby_url.hpp"
#include "lobby/lobby_records.hpp"
#include "lobby/peer_auth.hpp"
#include "lobby_session/cluster_status.hpp"
#include "lobby_session/session_env.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"
#include "platform/http/query.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;
using platform::store::Store;

namespace {

// One job on the store's pool. (The job is a named local: g++ 12 frees a
// lambda temporary of a co_awaited call twice.)
asio::awaitable<Result<SignedRequest>> sign_now(const TxDb& db, std::string peer_id) {
  // The job holds a plain pointer to the caller's TxDb, which must therefore live until the
  // awaited run has finished.
  const TxDb* store = &db;
  auto job = [store, id = std::move(peer_id)](const Store&) { return sign_lobby_request(*store, id); };
  Result<SignedRequest> signed_request = co_await db.jobs().run(std::move(job));
  co_return signed_request;
}

// The ICE list of a lobby reply, or none when the reply does not count.
std::optional<std::vector<IceServerConfig>> ice_list_of(
    const platform::http::NetResult<platform::http::ClientResponse>& reply) {
  if (!reply || !reply->ok()) return std::nullopt;
  auto parsed = read_ice_servers_response(reply->body);
  // An empty list counts as no answer, so that the next source is tried instead of leaving the
  // session without servers.
  if (!parsed || parsed->ice_servers.empty()) return std::nullopt;
  return std::move(parsed->ice_servers);
}

}  // namespace

asio::awaitable<std::vector<IceServerConfig>> choose_ice_servers(const LobbySessionContext& context,
                                                                 const std::string& peer_id,
                                                                 const std::string& lobby_address) {
  if (auto from_env = ice_servers_from_env(); !from_env.empty()) co_return from_env;
  // A blank peer id cannot sign, so the signed request is skipped. A signing error or an unusable
  // reply ends up at the public request in the same way.
  if (!platform::core::is_blank(peer_id)) {
    std::string signer = peer_id;
    if (auto signed_request = co_await sign_now(context.tx_db, std::move(signer))) {
      std::string url = lobby_http_url(lobby_address, "/api/webrtc/ice-servers") + "?" +
                        signed_request_query(peer_id, *signed_request);
      platform::http::Headers no_headers;
      auto reply = co_await context.http.get(std::move(url), std::move(no_headers));
      if (auto list = ice_list_of(reply)) co_return std::move(*list);
    }
  }
  std::string public_url = lobby_http_url(lobby_address, "/api/public/webrtc/ice-servers");
  platform::http::Headers no_headers;
  auto reply = co_await context.http.get(std::move(public_url), std::move(no_headers));
  if (auto list = ice_list_of(reply)) co_return std::move(*list);
  co_return default_ice_servers();
}

asio::awaitable<Result<std::string>> signed_lobby_ws_url(const TxDb& db, const SessionTarget& target) {
  const std::string url = lobby_ws_base_url(target.lobby_address) + "/ws?name=" + target.peer_id +
                          "&cluster_id=" + platform::http::percent_encode(target.cluster_id);
  std::string peer_id = target.peer_id;
  auto signed_request = co_await sign_now(db, std::move(peer_id));
  if (!signed_request) co_return fail(std::move(signed_request.error()));
  co_return append_signed_ws_query(url, *signed_request);
}

asio::awaitable<Result<std::shared_ptr<LobbySession>>> connect_lobby_websocket(
    SessionTarget target, std::shared_ptr<LobbySessionContext> context) {
  using namespace asio::experimental::awaitable_operators;
  if (target.peer_id.empty()) co_return fail("peer_id required for lobby WebSocket connection");

  // The configuration is not locked while the lobby is asked: the refresh
  // works on a copy and writes back only what the lobby changed.
  if (context->refresh_registration) {
    // Done first, since the signed requests below rely on the lobby knowing this peer's key;
    // without a hook the step is skipped.
    if (auto refreshed = co_await context->refresh_registration(); !refreshed) {
      co_return fail("pre-connect device key sync failed: " + refreshed.error());
    }
  }

  std::vector<IceServerConfig> ice =
      co_await choose_ice_servers(*context, target.peer_id, target.lobby_address);
  // The shared list takes the latest choice of whichever cluster connected last, while the session
  // below keeps its own.
  context->ice_servers->set(ice);
  console::out(ice_choice_line(ice));

  // Signed after the ICE requests, so that the time they take does not age the timestamp in the
  // URL.
  auto url = co_await signed_lobby_ws_url(context->tx_db, target);
  if (!url) co_return fail(std::move(url.error()));

  const std::string base = lobby_ws_base_url(target.lobby_address);
  auto options = lobby_socket_options(target.lobby_address, context->extra_ca_file);
  options.connect_timeout = context->connect_bound;
  options.handshake_timeout = context->connect_bound;
  // Connect and handshake each get the full bound, so they could add up: with 15 s, 10 s for each
  // would make 20 s. This timer spans both and ends the attempt at 15 s.
  asio::steady_timer bound(co_await asio::this_coro::executor, context->connect_bound);
  platform::http::Headers no_headers;
  auto raced =
      co_await (platform::http::WebSocket::connect(std::move(*url), std::move(no_headers), options) ||
                bound.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    // Rounded up, so a bound below one second does not read as 0: 15000 ms gives "15s", 200 ms
    // gives "1s".
    co_return fail("lobby WebSocket connect timed out after " +
                   std::to_string(std::chrono::ceil<std::chrono::seconds>(context->connect_bound).count()) +
                   "s (" + base + "/ws)");
  }
  auto socket = std::move(std::get<0>(raced));
  // The text uses base, which lacks the query with the signature.
  if (!socket) co_return fail("lobby WebSocket connect failed (" + base + "/ws): " + socket.error());

  // The caller's executor becomes the owner of the session's tables, so this coroutine must
  // already run on the strand that the session's loop will use.
  const auto strand = co_await asio::this_coro::executor;
  auto session = std::make_shared<LobbySession>(strand, target.cluster_id, target.cluster_name,
                                                target.peer_id, context, std::move(*socket), std::move(ice));
  // An open socket is not yet a registered session, hence false.
  co_await refresh_cluster_status(*session, false);
  console::out("Connected to lobby server as '" + target.peer_id + "' (cluster: " + target.cluster_id +
               ") — awaiting registration…");
  co_return session;
}

}  // namespace zurera
