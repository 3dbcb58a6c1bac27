// The provider side of the proxy transport: the inbound proxy messages, the
// proof check (bound to the peer the request came from, never replayed), and
// the serving of each request on the provider road (remote_road) with the
// swarm's writers (swarm_reply_writers.hpp). A request that comes again from
// the same consumer with the same body while its first run lives is answered
// by that run.
#include <algorithm>

#include "config/client_config_env.hpp"
#include "platform/core/console.hpp"
#include "platform/runtime/await_on.hpp"
#include "platform/runtime/spawn.hpp"
#include "remote_road/loop_road_load.hpp"
#include "remote_road/owner_bound_writer.hpp"
#include "remote_road/plain_request_pieces.hpp"
#include "remote_road/provider_road.hpp"
#include "remote_road/whole_sealed_reply.hpp"
#include "sidecar/vault_client.hpp"
#include "swarm/proxy_line.hpp"
#include "swarm/swarm_proxy.hpp"
#include "swarm/swarm_proxy_parts.hpp"
#include "swarm/swarm_reply_writers.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace libp2p = platform::libp2p;
namespace console = platform::core::console;
using libp2p::PeerId;

namespace {

ServingContext serving_context(SwarmNode& node, const PeerId& peer, ClientPeerId requester_id) {
  return ServingContext{.stack = node.stack().shared_from_this(),
                        .books = node.proxy_state(),
                        .road = proxy_books(node).road,
                        .swarm_id = SwarmId(node.swarm_id()),
                        .own_peer_id = node.context().peer_id,
                        .requester_peer = peer,
                        .requester_id = std::move(requester_id)};
}

StreamMessage plain_error(const std::string& req_id, std::string error) {
  return StreamMessage{ProxyResponse{.req_id = req_id, .body = "", .error = std::move(error)}};
}

RoadRequest road_request(const ServingContext& ctx, std::string req_id, std::string path,
                         nlohmann::json body) {
  return RoadRequest{.req_id = std::move(req_id),
                     .requester_id = ctx.requester_id,
                     .network = RoadNetwork::swarm,
                     .network_id = ctx.swarm_id.str(),
                     .path = std::move(path),
                     .body = std::move(body),
                     .approved_model = std::nullopt,
                     .own_peer_id = ctx.own_peer_id,
                     .seal = std::nullopt,
                     .vault_request = std::nullopt,
                     .vault_run = false};
}

// Where a request is served: while the node's loop carries other requests,
// the road's own work (opening, the server call, the reply's conversion,
// usage) runs beside it, and the writer's calls come back to the loop, which
// owns the stack and the books. Counted among the loop's requests while it lives.
class ServingSide {
 public:
  explicit ServingSide(const ServingContext& ctx)
      : loop_(ctx.stack->executor()), side_(road_work_side(loop_)), load_(loop_) {}

  template <typename T>
  asio::awaitable<T> run(asio::awaitable<T> work) {
    if (side_ == loop_) co_return co_await std::move(work);
    co_return co_await platform::runtime::await_on(side_, std::move(work));
  }

  asio::awaitable<void> serve(const ServingContext& ctx, RoadRequest road, ReplyWriter& writer) {
    OwnerBoundWriter bound(loop_, writer);
    ReplyWriter& used = side_ == loop_ ? writer : bound;
    co_await run(serve_road_request(ctx.road, std::move(road), used));
  }

 private:
  asio::any_io_executor loop_;
  asio::any_io_executor side_;
  RoadLoadCount load_;
};

asio::awaitable<void> serve_plain_request(ServingContext ctx, ProxyRequest request,
                                          libp2p::ResponseChannel channel) {
  std::string digest = served_body_digest(request.body);
  if (redeliver_to_run(ctx, request.req_id, digest, channel, std::nullopt)) co_return;
  ServingSide side(ctx);
  PlainAnswer writer(ctx, std::move(channel), request.req_id, std::move(digest));
  RoadRequest road =
      road_request(ctx, std::move(request.req_id), std::move(request.path), std::move(request.body));
  co_await side.serve(ctx, std::move(road), writer);
}

asio::awaitable<void> serve_sealed_request(ServingContext ctx, EncryptedProxyRequest received,
                                           libp2p::ResponseChannel channel) {
  ServingSide side(ctx);
  const SealedRequest sealed = sealed_request_of(std::move(received));
  auto opened = co_await side.run(open_sealed_request(ctx.road, sealed));
  if (!opened) {
    (void)answer_exchange(
        ctx, channel, encrypted_error_reply(sealed.req_id, sealed.aad_version, std::move(opened.error())));
    co_return;
  }
  std::string digest = served_body_digest(opened->body);
  if (redeliver_to_run(ctx, sealed.req_id, digest, channel, opened->seal)) co_return;
  RoadRequest road = road_request(ctx, sealed.req_id, sealed.path, std::move(opened->body));
  road.seal = opened->seal;
  if (inference_sidecar_switch()) {
    // The vault opens, serves and seals the request; its one reply is the answer.
    road.vault_request = vault_request_of(sealed, *opened);
    WholeReplyTexts texts;
    texts.server_prefix = kUpstreamErrorPrefix;
    texts.vault_prefix = kSidecarIpcErrorPrefix;
    WholeSealedReply writer(sealed.req_id, sealed.path, opened->seal, std::move(texts));
    VaultAnswer run(ctx, std::move(channel), sealed.req_id, std::move(digest), writer);
    co_await side.serve(ctx, std::move(road), writer);
    co_await run.deliver_answer();
    co_return;
  }
  SealedStream writer(ctx, std::move(channel), sealed.req_id, sealed.path, opened->seal, std::move(digest));
  co_await side.serve(ctx, std::move(road), writer);
}

// The proof of an encrypted request or a proof message: it verifies under the
// swarm's token, names the client id this connection peer is known under (or
// one not yet bound to another peer), and is not a replay (`request`: what
// the proof carries, empty for a proof message).
bool proof_admitted(SwarmNode& node, const PeerId& peer, const ProxyAuthProof& proof,
                    const std::string& request) {
  const std::uint64_t now = proxy_auth_now();
  if (!verify_proxy_auth_proof(proof, node.p2p_token(), proof.peer_id, now)) return false;
  if (auto bound = node.known_peer(proof.peer_id);
      bound && *bound != peer && node.stack().is_connected(*bound))
    return false;
  if (auto label = node.known_label(peer); label && *label != proof.peer_id && *label != peer.to_string())
    return false;
  if (!proxy_books(node).proofs.admit(proof, peer.to_string(), request, now)) return false;
  node.bind_peer(proof.peer_id, peer);
  return true;
}

// A peer whose proof admits plaintext requests now.
bool plain_admitted(const SwarmProxyState& books, const PeerId& peer) {
  auto admitted = books.plain_admitted_until.find(peer);
  return admitted != books.plain_admitted_until.end() && admitted->second >= proxy_auth_now();
}

// What one proved member may hold open in pieces.
constexpr std::size_t kPlainPiecesOpenPerPeer = 32;

// A plaintext request in pieces: held as it comes from a proved member, served
// like a whole one at its end. The answer (none: the serving task answers).
std::optional<StreamMessage> take_plain_piece(SwarmNode& node, const PeerId& peer,
                                              const ClientPeerId& requester_id, StreamMessage& message,
                                              libp2p::ResponseChannel& channel) {
  SwarmProxyState& books = proxy_books(node);
  const StreamMessage pong{Pong{}};
  if (auto* chunk = std::get_if<ProxyRequestChunk>(&message.value)) {
    if (auto found = books.plain_pieces.find(peer); found != books.plain_pieces.end())
      found->second.add(std::move(*chunk));
    return pong;
  }
  const std::string req_id = std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, ProxyRequestStart> || std::is_same_v<T, ProxyRequestEnd>) {
          return value.req_id;
        } else {
          return {};
        }
      },
      message.value);
  if (e2ee_enabled()) return plain_error(req_id, std::string(kPlaintextRejectedText));
  if (!plain_admitted(books, peer)) return plain_error(req_id, std::string(kProxyAuthRequiredText));
  if (auto* start = std::get_if<ProxyRequestStart>(&message.value)) {
    auto [pieces, made] =
        books.plain_pieces.try_emplace(peer, kPlainPiecesOpenPerPeer, kSwarmRequestBodyLimit);
    if (!pieces->second.start(req_id, std::move(start->path)))
      return plain_error(req_id, std::string(kPlainRequestTooLargeText));
    return pong;
  }
  auto pieces = books.plain_pieces.find(peer);
  std::optional<Result<JoinedPlainRequest>> joined;
  if (pieces != books.plain_pieces.end()) joined = pieces->second.finish(req_id);
  if (!joined) return plain_error(req_id, std::string(kPlainRequestUnknownText));
  if (!*joined) return plain_error(req_id, std::move(joined->error()));
  auto body = parse_request_body((*joined)->text);
  if (!body) return plain_error(req_id, std::string(kPlainRequestInvalidJsonText) + body.error());
  ProxyRequest whole{.req_id = req_id, .path = std::move((*joined)->path), .body = std::move(*body)};
  platform::runtime::spawn(
      node.stack().executor(), "swarm plain proxy",
      serve_plain_request(serving_context(node, peer, requester_id), std::move(whole), std::move(channel)));
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<StreamMessage>> answer_proxy_request(SwarmNode& node, PeerId peer,
                                                                   StreamMessage message,
                                                                   libp2p::ResponseChannel& channel) {
  const StreamMessage pong{Pong{}};
  const ReplyPieceOutcome piece = take_reply_piece(node, peer, message);
  if (piece == ReplyPieceOutcome::taken) co_return pong;
  if (piece == ReplyPieceOutcome::refused) {
    node.stack().refuse_request(std::move(channel));
    co_return std::nullopt;
  }
  SwarmProxyState& books = proxy_books(node);
  const ClientPeerId requester_id(node.known_label(peer).value_or(peer.to_string()));

  if (auto* plain = std::get_if<ProxyRequest>(&message.value)) {
    if (e2ee_enabled()) co_return plain_error(plain->req_id, std::string(kPlaintextRejectedText));
    if (!plain_admitted(books, peer))
      co_return plain_error(plain->req_id, std::string(kProxyAuthRequiredText));
    platform::runtime::spawn(node.stack().executor(), "swarm plain proxy",
                             serve_plain_request(serving_context(node, peer, requester_id), std::move(*plain),
                                                 std::move(channel)));
    co_return std::nullopt;
  }
  if (auto* sealed = std::get_if<EncryptedProxyRequest>(&message.value)) {
    if (!sealed->auth)
      co_return encrypted_error_reply(sealed->req_id, sealed->aad_version,
                                      std::string(kProxyAuthRequiredText));
    if (!proof_admitted(node, peer, *sealed->auth,
                        sealed_request_key(sealed->req_id, sealed->consumer_ephemeral_pk)))
      co_return encrypted_error_reply(sealed->req_id, sealed->aad_version, std::string(kProxyAuthFailedText));
    co_await node.settle_connection_views();
    ClientPeerId requester(sealed->auth->peer_id);
    console::out_later("🔐 Swarm " + node.swarm_id() + " handling encrypted proxy " + sealed->req_id +
                       " from " + requester.str());
    platform::runtime::spawn(node.stack().executor(), "swarm encrypted proxy",
                             serve_sealed_request(serving_context(node, peer, std::move(requester)),
                                                  std::move(*sealed), std::move(channel)));
    co_return std::nullopt;
  }
  if (auto* auth = std::get_if<ProxyAuth>(&message.value)) {
    if (!proof_admitted(node, peer, auth->proof, "")) {
      co_return StreamMessage{ProxyResponseError{.req_id = "", .error = std::string(kProxyAuthFailedText)}};
    }
    books.plain_admitted_until[peer] = auth->proof.timestamp + kProxyAuthWindowSecs;
    co_await node.settle_connection_views();
    co_return pong;
  }
  if (std::holds_alternative<ProxyRequestStart>(message.value) ||
      std::holds_alternative<ProxyRequestChunk>(message.value) ||
      std::holds_alternative<ProxyRequestEnd>(message.value)) {
    co_return take_plain_piece(node, peer, requester_id, message, channel);
  }
  co_return pong;
}

}  // namespace zurera
