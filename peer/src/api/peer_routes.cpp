/*
 * Keeps the block list of other peers and passes moderation on. Block, unblock and report each
 * change the store first and answer 500 if that fails; block and report then offer an action to
 * the moderation channel, while unblock touches the store alone. bind_network ties each handler to
 * the shared context when the routes are added.
 */
#include "api/peer_routes.hpp"

#include "api/body_reading.hpp"
#include "api/client_views.hpp"
#include "api/network_bodies.hpp"
#include "api/network_views.hpp"
#include "platform/core/text.hpp"
#include "tx_db/blocked_peers.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr std::string_view kLocalSource = "local";

bool is_own_id(const NetworkRoutesContext& context, const std::string& peer_id) {
  return context.peer_state->with([&](PeerStateRecord& peer) { return peer.peer_id == peer_id; });
}

// The channel can be absent, in which case nothing is sent. The result of try_send is not looked
// at, so the reply does not depend on delivery and the stored block stands either way.
void moderate(const NetworkRoutesContext& context, PeerModerationAction action) {
  if (context.moderation) context.moderation->try_send(boost::system::error_code{}, std::move(action));
}

asio::awaitable<http::Response> list_blocked(SharedNetworkRoutesContext context, http::Request&) {
  auto blocked = co_await tx_db_list_blocked_peers(context->tx_db);
  BlockedPeerList list;
  if (blocked) list.peers = std::move(*blocked);
  co_return view_reply(list);
}

asio::awaitable<http::Response> block_peer(SharedNetworkRoutesContext context, http::Request& request) {
  std::string peer_id(request.param("peer_id"));
  if (is_own_id(*context, peer_id)) co_return http::Response::empty(400);
  auto body = read_optional_json_body<BlockPeerBody>(request);
  std::optional<std::string> reason = body ? body->reason : std::nullopt;
  std::string source(kLocalSource);
  auto stored = co_await tx_db_block_peer(context->tx_db, peer_id, std::move(source), std::move(reason));
  if (!stored) co_return http::Response::empty(500);
  // peer_id is copied into the action because the reply below still needs it; only its last use
  // may move it.
  moderate(*context, PeerModerationAction{PeerModerationAction::Kind::disconnect, peer_id, std::nullopt});
  co_return view_reply(PeerBlockView{std::move(peer_id), true});
}

asio::awaitable<http::Response> unblock_peer(SharedNetworkRoutesContext context, http::Request& request) {
  std::string peer_id(request.param("peer_id"));
  auto removed = co_await tx_db_unblock_peer(context->tx_db, peer_id);
  // There are two layers of result: the outer one says whether the store answered, the inner bool
  // whether there was a block to remove.
  if (!removed) co_return http::Response::empty(500);
  if (!*removed) co_return http::Response::empty(404);
  co_return view_reply(PeerBlockView{std::move(peer_id), false});
}

asio::awaitable<http::Response> report_peer(SharedNetworkRoutesContext context, http::Request& request) {
  std::string peer_id(request.param("peer_id"));
  if (is_own_id(*context, peer_id)) co_return http::Response::empty(400);
  auto body = read_optional_json_body<ReportPeerBody>(request);
  if (!body || !body->reason) co_return http::Response::empty(400);
  // Trimmed before the check for emptiness, so a reason of only spaces is refused with 400, while
  // " spam " is stored and sent on as "spam".
  std::string reason(platform::core::trim_unicode(*body->reason));
  if (reason.empty()) co_return http::Response::empty(400);
  std::string source(kLocalSource);
  // The reason goes to two places: this copy is for the store, so that the original can still be
  // moved into the moderation action.
  std::optional<std::string> stored_reason = reason;
  auto stored =
      co_await tx_db_block_peer(context->tx_db, peer_id, std::move(source), std::move(stored_reason));
  if (!stored) co_return http::Response::empty(500);
  moderate(*context, PeerModerationAction{PeerModerationAction::Kind::report, peer_id, std::move(reason)});
  co_return view_reply(PeerReportView{std::move(peer_id), true, true});
}

}  // namespace

void add_peer_routes(http::Router& router, SharedNetworkRoutesContext context) {
  router.get("/api/client/peers/blocked", bind_network(context, list_blocked));
  router.post("/api/client/peers/{peer_id}/block", bind_network(context, block_peer));
  router.del("/api/client/peers/{peer_id}/block", bind_network(context, unblock_peer));
  router.post("/api/client/peers/{peer_id}/report", bind_network(context, report_peer));
}

}  // namespace zurera
