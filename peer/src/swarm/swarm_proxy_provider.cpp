// The provider side of the proxy transport: the inbound proxy messages, the
// proof check (bound to the peer the request came from, never replayed), and
// the serving tasks that run a request on an attached LLM server and answer it
// whole (plaintext) or stream it back in sealed pieces.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_compat/request_shaping.hpp"
#include "config/client_config_env.hpp"
#include "llm_registry/llm_registry.hpp"
#include "platform/core/console.hpp"
#include "platform/runtime/run_blocking.hpp"
#include "platform/runtime/spawn.hpp"
#include "sidecar/vault_client.hpp"
#include "swarm/proxy_line.hpp"
#include "swarm/swarm_proxy.hpp"
#include "swarm/swarm_proxy_parts.hpp"
#include "tx_db/blocked_peers.hpp"
#include "tx_db/transactions.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace libp2p = platform::libp2p;
namespace console = platform::core::console;
using libp2p::PeerId;
using Json = nlohmann::json;

namespace {

// What a serving task keeps of its node: the stack lives as long as the task,
// the node itself may not.
struct ServingContext {
  std::shared_ptr<libp2p::Node> stack;
  // The node's books, gone with the node: a serving task then stops.
  std::weak_ptr<SwarmProxyState> books;
  std::shared_ptr<const LlmRegistry> registry;
  std::shared_ptr<const VaultEndpoint> vault;
  std::shared_ptr<SharedClientConfig> config;
  TxDb db;
  std::string swarm_id;
  std::string own_peer_id;
  PeerId requester;
  std::string label;  // the requester's client peer id, or its libp2p id as text
};

ServingContext serving_context(SwarmNode& node, const PeerId& peer, std::string label) {
  return ServingContext{.stack = node.stack().shared_from_this(),
                        .books = node.proxy_state(),
                        .registry = node.context().llm_registry,
                        .vault = node.context().vault,
                        .config = node.context().config,
                        .db = node.context().tx_db,
                        .swarm_id = node.swarm_id(),
                        .own_peer_id = node.context().peer_id,
                        .requester = peer,
                        .label = std::move(label)};
}

ClientConfig config_of(const ServingContext& ctx) {
  if (!ctx.config) return ClientConfig{};
  return ctx.config->read([](const ClientConfig& config) { return config; });
}

void answer(const ServingContext& ctx, libp2p::ResponseChannel& channel, const StreamMessage& message) {
  if (!channel.is_open()) return;
  if (!ctx.stack->send_response(std::move(channel), encode_proxy_line(message))) {
    console::err("Swarm " + ctx.swarm_id + " failed to send libp2p proxy response: " + proxy_line_kind(message));
  }
}

StreamMessage sealed_error(const std::string& req_id, std::uint8_t aad_version, std::string error) {
  return encrypted_error_reply(req_id, aad_version, std::move(error));
}

StreamMessage plain_error(const std::string& req_id, std::string error) {
  return StreamMessage{ProxyResponse{.req_id = req_id, .body = "", .error = std::move(error)}};
}

std::string model_of(const Json& body) {
  auto found = body.is_object() ? body.find("model") : body.end();
  return body.is_object() && found != body.end() && found->is_string() ? found->get<std::string>() : "unknown";
}

// Blocked peers and maintenance: the refusal text, or none.
asio::awaitable<std::optional<std::string>> peer_refusal(const ServingContext& ctx) {
  const auto blocked = co_await tx_db_is_peer_blocked(ctx.db, ctx.label);
  if (blocked && *blocked) co_return std::string("Peer is blocked");
  const ClientConfig config = config_of(ctx);
  for (const auto& swarm : config.swarms) {
    if (swarm.swarm_id == ctx.swarm_id && !swarm.accepting_jobs.value_or(true))
      co_return std::string("Peer is in maintenance mode");
  }
  co_return std::nullopt;
}

// The above, and a server to serve from.
asio::awaitable<std::optional<std::string>> refusal(const ServingContext& ctx) {
  auto refused = co_await peer_refusal(ctx);
  if (refused) co_return refused;
  if (!ctx.registry) co_return std::string("Upstream error: backend not configured");
  co_return std::nullopt;
}

void shape_body(const ServingContext& ctx, Json& body) {
  const ClientConfig config = config_of(ctx);
  ensure_stream_usage_option(body);
  apply_default_num_predict(body, config.default_num_predict);
  apply_default_num_ctx(body, config.default_num_ctx);
}

void record_provider_usage(const ServingContext& ctx, std::string req_id, std::string model, const TokenUsage& usage) {
  platform::runtime::spawn(ctx.stack->executor(), "swarm provider usage",
                           [](TxDb db, std::string req_id, std::string local, std::string remote, std::string model,
                              TokenUsage usage) -> asio::awaitable<void> {
                             (void)co_await tx_db_record_provider_transaction(
                                 db, req_id, "provider", local, remote, model, usage.prompt_tokens,
                                 usage.completion_tokens, usage.total_tokens);
                           }(ctx.db, std::move(req_id), ctx.own_peer_id, ctx.label, std::move(model), usage));
}

// ---- plaintext ----

asio::awaitable<void> serve_plain_request(ServingContext ctx, ProxyRequest request, libp2p::ResponseChannel channel) {
  if (auto refused = co_await refusal(ctx)) {
    answer(ctx, channel, plain_error(request.req_id, std::move(*refused)));
    co_return;
  }
  shape_body(ctx, request.body);
  const std::string model = model_of(request.body);
  auto forwarded = co_await forward_chat_completion(*ctx.registry, request.path, model, request.body);
  if (!forwarded) {
    answer(ctx, channel, plain_error(request.req_id, "Upstream error: " + forwarded.error()));
    co_return;
  }
  StreamUsageBuffer reply;
  for (;;) {
    auto piece = co_await forwarded->next_piece();
    if (!piece) {
      // A reply cut short is a failure, not a shorter success.
      answer(ctx, channel, plain_error(request.req_id, "Upstream error: " + piece.error()));
      co_return;
    }
    if (!*piece) break;
    (void)scan_stream_chunk_usage(reply, **piece);
  }
  const TokenUsage usage = usage_from_reply_body(reply.text()).value_or(TokenUsage{});
  record_provider_usage(ctx, request.req_id, model, usage);
  answer(ctx, channel, StreamMessage{ProxyResponse{.req_id = request.req_id, .body = reply.text(), .error = {}}});
}

// ---- encrypted ----

struct ReplyStream {
  ServingContext ctx;
  std::string req_id;
  std::string path;
  std::string room_id;
  std::uint8_t aad_version = kAadVersion;
  std::uint64_t generation = 0;
  SecretKey32 key;
  std::uint32_t seq = 0;
  std::uint64_t pieces = 0;
  std::shared_ptr<PieceWindow> window;

  bool current() const {
    auto books = ctx.books.lock();
    if (!books) return false;
    auto found = books->reply_streams.find({ctx.requester, req_id});
    return found != books->reply_streams.end() && found->second == generation;
  }
  void end() {
    if (auto books = ctx.books.lock(); books && current()) books->reply_streams.erase({ctx.requester, req_id});
  }
};

// Waits for room in the window; false when the stream is to stop.
asio::awaitable<bool> wait_for_room(ReplyStream& stream) {
  PieceWindow& window = *stream.window;
  while (!window.failed && window.outstanding >= kReplyPieceWindow) {
    window.signal.expires_after(kReplyPieceAckTimeout);
    auto [ec] = co_await window.signal.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) window.failed = true;  // no acknowledgement in time
  }
  co_return !window.failed;
}

asio::awaitable<bool> send_piece(ReplyStream& stream, std::string_view text, bool done) {
  if (!stream.current()) co_return false;
  const bool room = co_await wait_for_room(stream);
  if (!room) co_return false;
  const std::string context = format_chunk_request_id(stream.path, stream.seq);
  EncryptedPayload sealed = encrypt_payload(stream.key, stream.req_id, context, stream.room_id, as_bytes(text));
  EncryptedProxyStreamChunk piece{.req_id = stream.req_id,
                                  .seq = stream.seq,
                                  .nonce = ByteString(sealed.nonce.begin(), sealed.nonce.end()),
                                  .ciphertext = ByteString(sealed.ciphertext.begin(), sealed.ciphertext.end()),
                                  .aad_version = stream.aad_version,
                                  .done = done};
  const auto id = stream.ctx.stack->send_request(stream.ctx.requester, encode_proxy_line(StreamMessage{piece}));
  if (auto books = stream.ctx.books.lock()) books->piece_acks[id] = stream.window;
  ++stream.window->outstanding;
  ++stream.seq;
  ++stream.pieces;
  co_return true;
}

// The length of the next piece a non-final flush sends: a whole piece, else
// the text up to its last line end (the consumer hands on whole lines only, so
// an unfinished line waits for its end); 0 when there is none.
std::size_t sendable_length(std::string_view pending) {
  if (pending.size() >= kReplyPieceLimit) return reply_piece_length(pending);
  const auto line_end = pending.rfind('\n');
  return line_end == std::string_view::npos ? 0 : line_end + 1;
}

// Sends what is ready while the window has room. With the window full the
// text stays pending and leaves with a later flush, in fewer, larger pieces:
// a fast server is not slowed to one exchange per line.
asio::awaitable<bool> flush_pieces(ReplyStream& stream, std::string& pending) {
  for (std::size_t length = sendable_length(pending); length > 0; length = sendable_length(pending)) {
    if (stream.window->outstanding >= kReplyPieceWindow) co_return !stream.window->failed;
    const std::string piece = pending.substr(0, length);
    pending.erase(0, length);
    const bool sent = co_await send_piece(stream, piece, false);
    if (!sent) co_return false;
  }
  co_return true;
}

// Sends everything pending (waiting for room); with `done` the last piece is
// marked done, an empty one when nothing is left, so that every stream ends,
// also an empty one or one that ended on a whole piece.
asio::awaitable<bool> flush_all(ReplyStream& stream, std::string& pending, bool done) {
  std::optional<std::string> piece = take_reply_piece(pending);
  while (piece) {
    const bool last = pending.empty();
    const bool sent = co_await send_piece(stream, *piece, done && last);
    if (!sent) co_return false;
    if (last) co_return true;
    piece = take_reply_piece(pending);
  }
  if (!done) co_return true;
  co_return co_await send_piece(stream, std::string(), true);
}

// Waits until every piece sent so far is acknowledged (bounded per piece).
asio::awaitable<void> drain_window(ReplyStream& stream) {
  PieceWindow& window = *stream.window;
  while (!window.failed && window.outstanding > 0) {
    window.signal.expires_after(kReplyPieceAckTimeout);
    auto [ec] = co_await window.signal.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) window.failed = true;
  }
}

// The store job of the room's key pair, built outside the coroutine (g++ 12
// mishandles lambdas made inside one). The caller's copies outlive the job.
auto room_pair_job(const TxDb* db, std::string room_id, const SecretKey32* root) {
  return [db, room_id = std::move(room_id), root] { return room_static_keypair(*db, room_id, *root); };
}

// Decrypts and parses the request: its body, or the failure's text.
asio::awaitable<Result<Json>> open_request(const ServingContext& ctx, const EncryptedProxyRequest& request,
                                           SecretKey32& key_out) {
  if (request.consumer_ephemeral_pk.size() != 32) co_return fail("invalid ephemeral public key");
  const ClientConfig config = config_of(ctx);
  const auto secret = room_secret_for(config, request.room_id);
  if (!secret) co_return fail("no room secret for " + request.room_id);
  const SecretKey32 root = derive_room_root(*secret, request.room_id);
  auto held = ctx.books.lock();
  if (!held) co_return fail(std::string(kSwarmNodeStoppedText));
  Result<RoomKeyPair> pair = cached_room_pair(*held, request.room_id, root);
  held.reset();
  if (!pair) {
    auto job = room_pair_job(&ctx.db, request.room_id, &root);
    pair = co_await platform::runtime::run_blocking(ctx.db.jobs().pool(), std::move(job));
    if (!pair) co_return fail(pair.error());
    if (auto books = ctx.books.lock()) books->room_pairs.insert_or_assign(request.room_id, CachedRoomPair{root, *pair});
  }
  PublicKey32 ephemeral{};
  std::copy(request.consumer_ephemeral_pk.begin(), request.consumer_ephemeral_pk.end(), ephemeral.begin());
  auto key = agree_session_key(pair->secret_key, ephemeral, request.req_id, request.room_id);
  if (!key) co_return fail(key.error());
  auto plaintext = decrypt_payload(*key, request.req_id, request.path, request.room_id, request.nonce, request.ciphertext);
  if (!plaintext) co_return fail(plaintext.error());
  Json body = Json::parse(plaintext->begin(), plaintext->end(), nullptr, false);
  platform::crypto::secure_wipe(*plaintext);
  if (body.is_discarded()) co_return fail("request body is not JSON");
  key_out = std::move(*key);
  co_return body;
}

asio::awaitable<void> serve_encrypted_request(ServingContext ctx, EncryptedProxyRequest request,
                                              libp2p::ResponseChannel channel) {
  auto held = ctx.books.lock();
  if (!held) co_return;
  ReplyStream stream{.ctx = ctx,
                     .req_id = request.req_id,
                     .path = request.path,
                     .room_id = request.room_id,
                     .aad_version = request.aad_version,
                     .generation = ++held->next_generation,
                     .key = {},
                     .seq = 0,
                     .pieces = 0,
                     .window = std::make_shared<PieceWindow>(ctx.stack->executor())};
  // A stream is known by (consumer, req_id): a resend of the same request
  // replaces it, another request of the same consumer does not.
  held->reply_streams[{ctx.requester, request.req_id}] = stream.generation;
  held.reset();  // never held across a wait: the task must not keep the node's books alive

  std::optional<std::string> refused = co_await refusal(ctx);
  Result<Json> body = fail("");
  if (!refused) {
    body = co_await open_request(ctx, request, stream.key);
    if (!body) refused = body.error();
  }
  if (refused) {
    if (stream.current()) answer(ctx, channel, sealed_error(request.req_id, request.aad_version, std::move(*refused)));
    stream.end();
    co_return;
  }
  if (!stream.current()) co_return;
  answer(ctx, channel, encrypted_stream_header(request.req_id, request.aad_version));
  console::out("🔐 Encrypted proxy " + request.req_id + ": streaming response to " + ctx.label);

  shape_body(ctx, *body);
  const std::string model = model_of(*body);
  auto forwarded = co_await forward_chat_completion(*ctx.registry, request.path, model, *body);
  std::optional<std::string> failure;
  StreamUsageBuffer reply;
  std::string pending;
  if (!forwarded) {
    console::err("Encrypted proxy " + request.req_id + ": upstream error: " + forwarded.error());
    failure = "Upstream error: " + forwarded.error();
  } else {
    for (;;) {
      auto piece = co_await forwarded->next_piece();
      if (!stream.current()) {
        console::err("Encrypted proxy " + request.req_id + ": superseded by newer request, stopping stream");
        co_return;
      }
      if (!piece) {
        console::err("Encrypted proxy " + request.req_id + ": Ollama stream error: " + piece.error());
        failure = "Upstream error: " + piece.error();
        break;
      }
      if (!*piece) break;
      (void)scan_stream_chunk_usage(reply, **piece);
      pending += **piece;
      const bool flushed = co_await flush_pieces(stream, pending);
      if (!flushed) break;
    }
  }
  if (failure) {
    // The text received so far arrives first; then the error ends the reply.
    const bool flushed = co_await flush_all(stream, pending, false);
    if (flushed) co_await drain_window(stream);
    if (flushed && !stream.window->failed && stream.current()) {
      const StreamMessage error{ProxyResponseError{.req_id = request.req_id, .error = *failure}};
      const auto id = ctx.stack->send_request(ctx.requester, encode_proxy_line(error));
      if (auto books = ctx.books.lock()) books->piece_acks[id] = stream.window;
      ++stream.window->outstanding;
    }
  } else {
    (void)co_await flush_all(stream, pending, true);
  }
  const TokenUsage usage = usage_from_reply_body(reply.text()).value_or(TokenUsage{});
  if (forwarded) record_provider_usage(ctx, request.req_id, model, usage);
  console::out("✅ Encrypted proxy " + request.req_id + ": queued " + std::to_string(stream.pieces) + " chunk(s) (" +
               std::to_string(reply.text().size()) + " bytes)");
  stream.end();
}

// ---- through the inference vault ----

// The vault opens, serves and seals the request; its one reply is the answer.
// The request keeps its proof, which the vault checks again.
asio::awaitable<void> forward_to_vault(ServingContext ctx, EncryptedProxyRequest request,
                                       libp2p::ResponseChannel channel) {
  if (auto refused = co_await peer_refusal(ctx)) {
    answer(ctx, channel, sealed_error(request.req_id, request.aad_version, std::move(*refused)));
    co_return;
  }
  const std::string req_id = request.req_id;
  StreamMessage reply = co_await forward_to_inference_sidecar(ctx.vault, std::move(request));
  if (const auto* sealed = std::get_if<EncryptedProxyResponse>(&reply.value); sealed && sealed->error) {
    console::err("Encrypted proxy " + req_id + ": inference vault: " + *sealed->error);
  }
  answer(ctx, channel, reply);
}

// The proof of an encrypted request or a proof message: it verifies under the
// swarm's token, names the client id this connection peer is known under (or
// one not yet bound to another peer), and is not a replay.
bool proof_admitted(SwarmNode& node, const PeerId& peer, const ProxyAuthProof& proof, const std::string& req_id) {
  const std::uint64_t now = proxy_auth_now();
  if (!verify_proxy_auth_proof(proof, node.p2p_token(), proof.peer_id, now)) return false;
  if (auto bound = node.known_peer(proof.peer_id); bound && *bound != peer && node.stack().is_connected(*bound))
    return false;
  if (auto label = node.known_label(peer); label && *label != proof.peer_id && *label != peer.to_string())
    return false;
  if (!proxy_books(node).proofs.admit(proof, peer.to_string(), req_id, now)) return false;
  node.bind_peer(proof.peer_id, peer);
  return true;
}

}  // namespace

asio::awaitable<std::optional<StreamMessage>> answer_proxy_request(SwarmNode& node, PeerId peer,
                                                                   StreamMessage message,
                                                                   libp2p::ResponseChannel& channel) {
  const StreamMessage pong{Pong{}};
  if (take_reply_piece(node, peer, message)) co_return pong;
  SwarmProxyState& books = proxy_books(node);
  const std::string label = node.known_label(peer).value_or(peer.to_string());

  if (auto* plain = std::get_if<ProxyRequest>(&message.value)) {
    if (e2ee_enabled()) co_return plain_error(plain->req_id, std::string(kPlaintextRejectedText));
    auto admitted = books.plain_admitted_until.find(peer);
    if (admitted == books.plain_admitted_until.end() || admitted->second < proxy_auth_now())
      co_return plain_error(plain->req_id, std::string(kProxyAuthRequiredText));
    platform::runtime::spawn(node.stack().executor(), "swarm plain proxy",
                             serve_plain_request(serving_context(node, peer, label), std::move(*plain),
                                                 std::move(channel)));
    co_return std::nullopt;
  }
  if (auto* sealed = std::get_if<EncryptedProxyRequest>(&message.value)) {
    if (!sealed->auth) co_return sealed_error(sealed->req_id, sealed->aad_version, std::string(kProxyAuthRequiredText));
    if (!proof_admitted(node, peer, *sealed->auth, sealed->req_id))
      co_return sealed_error(sealed->req_id, sealed->aad_version, std::string(kProxyAuthFailedText));
    const std::string requester = sealed->auth->peer_id;
    console::out("🔐 Swarm " + node.swarm_id() + " handling encrypted proxy " + sealed->req_id + " from " + requester);
    if (inference_sidecar_switch()) {
      platform::runtime::spawn(node.stack().executor(), "swarm vault proxy",
                               forward_to_vault(serving_context(node, peer, requester), std::move(*sealed),
                                                std::move(channel)));
      co_return std::nullopt;
    }
    platform::runtime::spawn(node.stack().executor(), "swarm encrypted proxy",
                             serve_encrypted_request(serving_context(node, peer, requester), std::move(*sealed),
                                                     std::move(channel)));
    co_return std::nullopt;
  }
  if (auto* auth = std::get_if<ProxyAuth>(&message.value)) {
    if (!proof_admitted(node, peer, auth->proof, "")) {
      co_return StreamMessage{ProxyResponseError{.req_id = "", .error = std::string(kProxyAuthFailedText)}};
    }
    books.plain_admitted_until[peer] = auth->proof.timestamp + kProxyAuthWindowSecs;
    co_return pong;
  }
  if (auto* end = std::get_if<ProxyRequestEnd>(&message.value)) {
    // Requests in pieces are not taken on swarm streams.
    co_return plain_error(end->req_id, "Unknown proxy request");
  }
  co_return pong;
}

}  // namespace zurera
