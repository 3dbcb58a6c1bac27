// The provider side of the proxy transport: the inbound proxy messages, the
// proof check (bound to the peer the request came from, never replayed), and
// the swarm's framing of the replies the provider road serves (remote_road):
// a plaintext request's whole reply in one "proxyresponse"; a sealed one's
// header at once, then sealed pieces of at most 3,000 bytes sent as requests
// of our own behind a window of acknowledgements, the last marked done; with
// the inference sidecar on, the vault's one sealed reply as the answer.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/client_config_env.hpp"
#include "platform/core/console.hpp"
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

namespace zurera {

namespace asio = boost::asio;
namespace libp2p = platform::libp2p;
namespace console = platform::core::console;
using libp2p::PeerId;

namespace {

constexpr std::string_view kUpstreamErrorPrefix = "Upstream error: ";

// What a serving task keeps of its node: the stack lives as long as the task,
// the node itself may not.
struct ServingContext {
  std::shared_ptr<libp2p::Node> stack;
  // The node's books, gone with the node: a serving task then stops.
  std::weak_ptr<SwarmProxyState> books;
  SharedRoadContext road;
  SwarmId swarm_id;
  std::string own_peer_id;
  PeerId requester_peer;
  // The requester's client peer id; a peer that never proved one is named by
  // its libp2p id as text.
  ClientPeerId requester_id;
};

ServingContext serving_context(SwarmNode& node, const PeerId& peer, ClientPeerId requester_id) {
  return ServingContext{.stack = node.stack().shared_from_this(),
                        .books = node.proxy_state(),
                        .road = proxy_books(node).road,
                        .swarm_id = SwarmId(node.swarm_id()),
                        .own_peer_id = node.context().peer_id,
                        .requester_peer = peer,
                        .requester_id = std::move(requester_id)};
}

// A reply stream is known by its consumer and its request.
std::pair<PeerId, RequestId> stream_key(const ServingContext& ctx, const std::string& req_id) {
  return {ctx.requester_peer, RequestId(req_id)};
}

void answer(const ServingContext& ctx, libp2p::ResponseChannel& channel, const StreamMessage& message) {
  if (!channel.is_open()) return;
  if (!ctx.stack->send_response(std::move(channel), encode_proxy_line(message))) {
    console::err("Swarm " + ctx.swarm_id.str() +
                 " failed to send libp2p proxy response: " + proxy_line_kind(message));
  }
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
    co_return co_await asio::co_spawn(side_, std::move(work), asio::use_awaitable);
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

// ---- plaintext: the whole reply in one answer ----

class PlainAnswer final : public ReplyWriter {
 public:
  PlainAnswer(const ServingContext& ctx, libp2p::ResponseChannel& channel, std::string req_id)
      : ctx_(ctx), channel_(channel), req_id_(std::move(req_id)) {}

  std::string server_failure(std::string_view error) const override {
    return std::string(kUpstreamErrorPrefix) + std::string(error);
  }
  std::string vault_failure(std::string_view error) const override {
    return std::string(kSidecarIpcErrorPrefix) + std::string(error);
  }
  asio::awaitable<void> refuse(const RoadRefusal& refusal) override {
    answer(ctx_, channel_, plain_error(req_id_, refusal.text));
    co_return;
  }
  asio::awaitable<bool> start() override { co_return true; }
  asio::awaitable<bool> write(std::string_view text) override {
    text_.append(text);
    co_return true;
  }
  asio::awaitable<bool> finish() override {
    answer(ctx_, channel_,
           StreamMessage{ProxyResponse{.req_id = req_id_, .body = std::move(text_), .error = {}}});
    co_return true;
  }
  asio::awaitable<void> fail(std::string text, RoadFailure) override {
    // A reply cut short is a failure, not a shorter success.
    answer(ctx_, channel_, plain_error(req_id_, std::move(text)));
    co_return;
  }

 private:
  const ServingContext& ctx_;
  libp2p::ResponseChannel& channel_;
  std::string req_id_;
  std::string text_;
};

asio::awaitable<void> serve_plain_request(ServingContext ctx, ProxyRequest request,
                                          libp2p::ResponseChannel channel) {
  ServingSide side(ctx);
  PlainAnswer writer(ctx, channel, request.req_id);
  RoadRequest road =
      road_request(ctx, std::move(request.req_id), std::move(request.path), std::move(request.body));
  co_await side.serve(ctx, std::move(road), writer);
}

// ---- sealed: the header, then sealed pieces behind a window ----

class SealedStream final : public ReplyWriter {
 public:
  SealedStream(const ServingContext& ctx, libp2p::ResponseChannel& channel, std::string req_id,
               std::string path, ReplySeal seal, std::uint64_t generation)
      : ctx_(ctx),
        channel_(channel),
        req_id_(std::move(req_id)),
        path_(std::move(path)),
        seal_(std::move(seal)),
        generation_(generation),
        window_(std::make_shared<PieceWindow>(ctx.stack->executor())) {}
  ~SealedStream() override { end(); }

  std::string server_failure(std::string_view error) const override {
    return std::string(kUpstreamErrorPrefix) + std::string(error);
  }
  std::string vault_failure(std::string_view error) const override {
    return std::string(kSidecarIpcErrorPrefix) + std::string(error);
  }

  asio::awaitable<void> refuse(const RoadRefusal& refusal) override {
    if (current()) answer(ctx_, channel_, encrypted_error_reply(req_id_, seal_.aad_version, refusal.text));
    co_return;
  }

  asio::awaitable<bool> start() override {
    if (!current()) co_return false;
    answer(ctx_, channel_, encrypted_stream_header(req_id_, seal_.aad_version));
    console::out_later("🔐 Encrypted proxy " + req_id_ + ": streaming response to " + ctx_.requester_id.str());
    co_return true;
  }

  asio::awaitable<bool> write(std::string_view text) override {
    if (!current()) {
      console::err("Encrypted proxy " + req_id_ + ": superseded by newer request, stopping stream");
      co_return false;
    }
    bytes_ += text.size();
    pieces_.append(text);
    // With the window full the text stays pending and leaves with a later
    // flush, in fewer, larger pieces: a fast server is not slowed to one
    // exchange per line.
    while (window_->outstanding < kReplyPieceWindow) {
      auto piece = pieces_.next(ReplyPieces::Flush::due);
      if (!piece) break;
      const bool sent = co_await send_piece(*piece);
      if (!sent) co_return false;
    }
    co_return !window_->failed;
  }

  asio::awaitable<bool> finish() override {
    const bool sent = co_await flush(ReplyPieces::Flush::all_done);
    console::out_later("✅ Encrypted proxy " + req_id_ + ": queued " + std::to_string(pieces_.count()) +
                       " chunk(s) (" + std::to_string(bytes_) + " bytes)");
    co_return sent;
  }

  asio::awaitable<void> fail(std::string text, RoadFailure where) override {
    if (where == RoadFailure::server_call) {
      console::err("Encrypted proxy " + req_id_ + ": upstream error: " + text);
    } else if (where == RoadFailure::vault) {
      console::err("Encrypted proxy " + req_id_ + ": inference vault: " + text);
    } else {
      console::err("Encrypted proxy " + req_id_ + ": Ollama stream error: " + text);
    }
    // The text received so far arrives first; then the error ends the reply.
    const bool flushed = co_await flush(ReplyPieces::Flush::all);
    if (!flushed) co_return;
    co_await drain_window();
    if (window_->failed || !current()) co_return;
    const StreamMessage error{ProxyResponseError{.req_id = req_id_, .error = std::move(text)}};
    send_request(error);
  }

 private:
  bool current() const {
    auto books = ctx_.books.lock();
    if (!books) return false;
    auto found = books->reply_streams.find(stream_key(ctx_, req_id_));
    return found != books->reply_streams.end() && found->second == generation_;
  }

  void end() {
    if (auto books = ctx_.books.lock(); books && current())
      books->reply_streams.erase(stream_key(ctx_, req_id_));
  }

  void send_request(const StreamMessage& message) {
    const auto id = ctx_.stack->send_request(ctx_.requester_peer, encode_proxy_line(message));
    if (auto books = ctx_.books.lock()) books->piece_acks[id] = window_;
    ++window_->outstanding;
  }

  // Waits for room in the window; false when the stream is to stop.
  asio::awaitable<bool> wait_for_room() {
    PieceWindow& window = *window_;
    while (!window.failed && window.outstanding >= kReplyPieceWindow) {
      window.signal.expires_after(kReplyPieceAckTimeout);
      auto [ec] = co_await window.signal.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!ec) window.failed = true;  // no acknowledgement in time
    }
    co_return !window.failed;
  }

  // Waits until every piece sent so far is acknowledged (bounded per piece).
  asio::awaitable<void> drain_window() {
    PieceWindow& window = *window_;
    while (!window.failed && window.outstanding > 0) {
      window.signal.expires_after(kReplyPieceAckTimeout);
      auto [ec] = co_await window.signal.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!ec) window.failed = true;
    }
  }

  asio::awaitable<bool> send_piece(const ReplyPiece& piece) {
    if (!current() || !room_unchanged(*ctx_.road, seal_)) co_return false;
    const bool room = co_await wait_for_room();
    if (!room) co_return false;
    send_request(seal_reply_piece(seal_, req_id_, path_, piece.seq, piece.text, piece.done));
    co_return true;
  }

  asio::awaitable<bool> flush(ReplyPieces::Flush mode) {
    while (auto piece = pieces_.next(mode)) {
      const bool sent = co_await send_piece(*piece);
      if (!sent) co_return false;
    }
    co_return true;
  }

  const ServingContext& ctx_;
  libp2p::ResponseChannel& channel_;
  std::string req_id_;
  std::string path_;
  ReplySeal seal_;
  std::uint64_t generation_;
  std::shared_ptr<PieceWindow> window_;
  ReplyPieces pieces_{kReplyPieceLimit, true};
  std::uint64_t bytes_ = 0;
};

asio::awaitable<void> serve_sealed_request(ServingContext ctx, EncryptedProxyRequest received,
                                           libp2p::ResponseChannel channel) {
  auto held = ctx.books.lock();
  if (!held) co_return;
  const std::uint64_t generation = ++held->next_generation;
  // A stream is known by (consumer, req_id): a resend of the same request
  // replaces it, another request of the same consumer does not.
  held->reply_streams[stream_key(ctx, received.req_id)] = generation;
  held.reset();  // never held across a wait: the task must not keep the node's books alive

  ServingSide side(ctx);
  const SealedRequest sealed = sealed_request_of(std::move(received));
  const auto still_current = [&] {
    auto books = ctx.books.lock();
    if (!books) return false;
    auto found = books->reply_streams.find(stream_key(ctx, sealed.req_id));
    return found != books->reply_streams.end() && found->second == generation;
  };
  auto opened = co_await side.run(open_sealed_request(ctx.road, sealed));
  if (!opened) {
    if (still_current()) {
      answer(ctx, channel,
             encrypted_error_reply(sealed.req_id, sealed.aad_version, std::move(opened.error())));
      if (auto books = ctx.books.lock()) books->reply_streams.erase(stream_key(ctx, sealed.req_id));
    }
    co_return;
  }
  RoadRequest road = road_request(ctx, sealed.req_id, sealed.path, std::move(opened->body));
  road.seal = opened->seal;
  if (inference_sidecar_switch()) {
    // The vault opens, serves and seals the request; its one reply is the answer.
    road.vault_request = vault_request_of(sealed, *opened);
    WholeReplyTexts texts;
    texts.server_prefix = kUpstreamErrorPrefix;
    texts.vault_prefix = kSidecarIpcErrorPrefix;
    WholeSealedReply writer(sealed.req_id, sealed.path, opened->seal, std::move(texts));
    co_await side.serve(ctx, std::move(road), writer);
    if (auto books = ctx.books.lock()) books->reply_streams.erase(stream_key(ctx, sealed.req_id));
    if (writer.answer) answer(ctx, channel, *writer.answer);
    co_return;
  }
  SealedStream writer(ctx, channel, sealed.req_id, sealed.path, opened->seal, generation);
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
  if (take_reply_piece(node, peer, message)) co_return pong;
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
