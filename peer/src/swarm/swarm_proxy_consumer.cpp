// The consumer side of the proxy transport: a proxy command becomes one
// request to the chosen provider, and what comes back (a whole reply, an error,
// or the header of a stream and its pieces) reaches the waiting local request.
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "network/proxy_limits.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"
#include "platform/json/uuid.hpp"
#include "platform/runtime/spawn.hpp"
#include "swarm/proxy_line.hpp"
#include "swarm/swarm_provider_pick.hpp"
#include "swarm/swarm_proxy.hpp"
#include "swarm/swarm_proxy_parts.hpp"
#include "tx_db/blocked_peers.hpp"
#include "tx_db/transactions.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace libp2p = platform::libp2p;
namespace console = platform::core::console;
using libp2p::PeerId;

namespace {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Ends a registered request with an error.
void fail_request(SwarmProxyState& books, const std::string& req_id, std::string message) {
  auto found = books.requests.find(req_id);
  if (found == books.requests.end()) return;
  found->second.pump->push(ProxyReplyItem::error(std::move(message)));
  found->second.pump->close();
  books.requests.erase(found);
}

// The usage record of a finished reply, in the background.
void record_consumer_usage(SwarmNode& node, const ConsumerRequest& request) {
  const TokenUsage usage = usage_from_reply_body(request.usage.text()).value_or(TokenUsage{});
  platform::runtime::spawn(node.stack().executor(), "swarm consumer usage",
                           [](TxDb db, std::string req_id, std::string local, std::string remote, std::string model,
                              TokenUsage usage) -> asio::awaitable<void> {
                             (void)co_await tx_db_record_provider_transaction(
                                 db, req_id, "consumer", local, remote, model, usage.prompt_tokens,
                                 usage.completion_tokens, usage.total_tokens);
                           }(node.context().tx_db, request.req_id, node.context().peer_id, request.provider,
                             request.model, usage));
}

void finish_request(SwarmNode& node, SwarmProxyState& books, const std::string& req_id) {
  auto found = books.requests.find(req_id);
  if (found == books.requests.end()) return;
  record_consumer_usage(node, found->second);
  found->second.pump->close();
  books.requests.erase(found);
}

// Lines of received text to the local request.
void deliver_text(ConsumerRequest& request, std::string_view text) {
  (void)scan_stream_chunk_usage(request.usage, text);
  request.reply_bytes += text.size();
  std::vector<std::string> lines;
  request.lines.feed(text, lines);
  for (auto& line : lines) request.pump->push(ProxyReplyItem::chunk(std::move(line)));
}

void deliver_whole(SwarmNode& node, SwarmProxyState& books, const std::string& req_id, std::string_view text) {
  auto found = books.requests.find(req_id);
  if (found == books.requests.end()) return;
  (void)scan_stream_chunk_usage(found->second.usage, text);
  for (auto& line : whole_reply_lines(text)) found->second.pump->push(ProxyReplyItem::chunk(std::move(line)));
  finish_request(node, books, req_id);
}

// Opens every piece that is next in order; ends the reply after the done piece.
void drain_pieces(SwarmNode& node, SwarmProxyState& books, const std::string& req_id) {
  auto found = books.requests.find(req_id);
  if (found == books.requests.end()) return;
  ConsumerRequest& request = found->second;
  request.deadline = SwarmClock::now() + node.context().settings.proxy_reply_timeout;
  while (auto next = request.pieces.next()) {
    const auto& [seq, piece] = *next;
    const std::string context = format_chunk_request_id(request.path, seq);
    auto opened = decrypt_payload(*request.session_key, request.req_id, context, *request.room_id, piece.nonce,
                                  piece.ciphertext);
    std::string text = opened ? std::string(opened->begin(), opened->end()) : std::string();
    if (opened && !platform::core::is_valid_utf8(text)) opened = fail("reply piece is not UTF-8 text");
    if (!opened) {
      console::err("Swarm " + node.swarm_id() + " encrypted stream chunk " + req_id + " seq " +
                   std::to_string(seq) + " decrypt failed: " + opened.error());
      fail_request(books, req_id, opened.error());
      return;
    }
    deliver_text(request, text);
    if (piece.done) {
      std::vector<std::string> rest;
      request.lines.finish(rest);
      for (auto& line : rest) request.pump->push(ProxyReplyItem::chunk(std::move(line)));
      console::out("✅ Swarm " + node.swarm_id() + " decrypted encrypted proxy " + req_id + " (" +
                   std::to_string(seq + 1) + " chunks)");
      finish_request(node, books, req_id);
      return;
    }
  }
}

// The provider's key for the request: advertised, else the room's own.
asio::awaitable<Result<PublicKey32>> provider_key(SharedRoadContext road, std::string room_id,
                                                  std::optional<std::string> advertised) {
  if (advertised) {
    if (auto parsed = parse_provider_static_pk(*advertised)) co_return *parsed;
  }
  if (!road_room_secret(*road, room_id)) co_return fail("missing room secret");
  auto keys = co_await road_room_keys(road, room_id);
  if (!keys) co_return fail(keys.error());
  co_return keys->pair.public_key;
}

// Seals and sends; a plaintext request proves the membership first.
void send_request(SwarmNode& node, SwarmProxyState& books, ConsumerRequest& request, const PublicKey32* provider_pk) {
  const ClientConfig config = proxy_config(node);
  const std::string peer_text = request.provider_peer.to_string();
  if (request.encrypted) {
    const auto secret = room_secret_for(config, *request.room_id);
    if (!secret) {
      fail_request(books, request.req_id, "E2EE encrypt failed: missing room secret for " + *request.room_id);
      return;
    }
    const RoomKeyPair ephemeral = generate_ephemeral_keypair();
    auto key = agree_session_key(ephemeral.secret_key, *provider_pk, request.req_id, *request.room_id);
    if (!key) {
      fail_request(books, request.req_id, "E2EE encrypt failed: " + key.error());
      return;
    }
    const std::string body = compact(request.body);
    EncryptedPayload sealed = encrypt_payload(*key, request.req_id, request.path, *request.room_id, as_bytes(body));
    request.session_key = std::move(*key);
    EncryptedProxyRequest message{
        .req_id = request.req_id,
        .path = request.path,
        .room_id = *request.room_id,
        .consumer_ephemeral_pk = ByteString(ephemeral.public_key.begin(), ephemeral.public_key.end()),
        .nonce = ByteString(sealed.nonce.begin(), sealed.nonce.end()),
        .ciphertext = ByteString(sealed.ciphertext.begin(), sealed.ciphertext.end()),
        .aad_version = kAadVersion,
        .auth = build_proxy_auth_proof(config, node.context().peer_id, *request.room_id, proxy_auth_now())};
    const auto id = node.send_message(request.provider_peer, StreamMessage{std::move(message)});
    books.outbound[id] = OutboundProxy{OutboundProxy::Kind::request, request.req_id};
    console::out("🔐 Swarm " + node.swarm_id() + " sent encrypted proxy " + request.req_id + " → " + peer_text);
  } else {
    const std::string room = request.room_id.value_or(node.swarm_id());
    auto proof = build_proxy_auth_proof(config, node.context().peer_id, room, proxy_auth_now());
    if (!proof) {
      fail_request(books, request.req_id, std::string(kProxyAuthRequiredText));
      return;
    }
    const auto id = node.send_message(request.provider_peer, StreamMessage{ProxyAuth{std::move(*proof)}});
    books.outbound[id] = OutboundProxy{OutboundProxy::Kind::auth, request.req_id};
  }
  request.sent = true;
}

void send_plain_request(SwarmNode& node, SwarmProxyState& books, ConsumerRequest& request) {
  ProxyRequest message{.req_id = request.req_id, .path = request.path, .body = request.body};
  const auto id = node.send_message(request.provider_peer, StreamMessage{std::move(message)});
  books.outbound[id] = OutboundProxy{OutboundProxy::Kind::request, request.req_id};
  console::out("📨 Swarm " + node.swarm_id() + " sent proxy " + request.req_id + " → " +
               request.provider_peer.to_string());
}

asio::awaitable<void> reply_error(const ProxyCommand& command, std::string text) {
  const ProxyReplyItem item = ProxyReplyItem::error(std::move(text));
  co_await command.reply.send(item);
}

}  // namespace

asio::awaitable<void> handle_swarm_proxy_command(SwarmNode& node, ProxyCommand command) {
  if (command.swarm_id && *command.swarm_id != node.swarm_id()) {
    co_await reply_error(command, "Swarm id mismatch (cmd=" + *command.swarm_id + ", local=" + node.swarm_id() + ")");
    co_return;
  }
  std::optional<SwarmProviderPick> pick;
  if (command.peer_id) {
    const std::string named = *command.peer_id;
    const auto blocked = co_await tx_db_is_peer_blocked(node.context().tx_db, named);
    if (blocked && *blocked) {
      co_await reply_error(command, "Peer " + named + " is blocked");
      co_return;
    }
    pick = SwarmProviderPick{named, {}, std::nullopt};
  } else {
    pick = co_await pick_swarm_provider(node, command.model);
  }
  if (!pick) {
    co_await reply_error(command, "No swarm peers for model " + command.model);
    co_return;
  }
  const PeerId provider_peer = node.resolve_swarm_peer_id(pick->peer_id, pick->listen_addrs);
  if (!node.stack().is_connected(provider_peer) && !pick->listen_addrs.empty())
    node.dial_swarm_peer(pick->peer_id, pick->listen_addrs);
  if (compact(command.body).size() > kSwarmRequestBodyLimit) {
    co_await reply_error(command, "Request body too large for swarm proxy");
    co_return;
  }

  SwarmProxyState& books = proxy_books(node);
  const ClientConfig config = proxy_config(node);
  ConsumerRequest request(provider_peer);
  request.req_id = "p2p_" + platform::json::Uuid::random_v4().to_string();
  request.path = command.path;
  request.model = command.model;
  request.provider = pick->peer_id;
  request.room_id = resolve_proxy_room_id(config, command.cluster_id,
                                          command.swarm_id.value_or(node.swarm_id()));
  request.encrypted = e2ee_enabled();
  request.body = std::move(command.body);
  request.deadline = SwarmClock::now() + node.context().settings.proxy_reply_timeout;
  const auto executor = node.stack().executor();
  request.pump = start_reply_pump(executor, std::move(command.reply), "swarm reply pump");
  const std::string req_id = request.req_id;
  books.requests.insert_or_assign(req_id, std::move(request));
  ConsumerRequest& registered = books.requests.at(req_id);

  // Encryption switched on never falls back to plaintext.
  if (registered.encrypted && !registered.room_id) {
    fail_request(books, req_id, std::string(kE2eeRoomMissingText));
    co_return;
  }
  std::optional<PublicKey32> provider_pk;
  if (registered.encrypted) {
    auto key = co_await provider_key(books.road, *registered.room_id, pick->provider_static_pk);
    if (!key) {
      fail_request(books, req_id, "E2EE provider key resolve failed: " + key.error());
      co_return;
    }
    provider_pk = *key;
  }
  // The books may have changed while the key was resolved.
  auto again = books.requests.find(req_id);
  if (again == books.requests.end()) co_return;
  if (node.stack().is_connected(provider_peer)) {
    send_request(node, books, again->second, provider_pk ? &*provider_pk : nullptr);
    co_return;
  }
  if (pick->listen_addrs.empty()) {
    fail_request(books, req_id, "Peer " + pick->peer_id + " has no P2P listen addresses yet");
    co_return;
  }
  console::out("⏳ Swarm " + node.swarm_id() + " queued proxy " + req_id + " for " + pick->peer_id +
               " until P2P connect");
  books.waiting_for_connect.push_back(req_id);
}

void send_waiting_requests(SwarmNode& node, const PeerId& peer) {
  auto& books = proxy_books(node);
  std::vector<std::string> ready;
  std::erase_if(books.waiting_for_connect, [&](const std::string& req_id) {
    auto found = books.requests.find(req_id);
    if (found == books.requests.end()) return true;
    if (found->second.provider_peer != peer) return false;
    ready.push_back(req_id);
    return true;
  });
  const ClientConfig config = proxy_config(node);
  for (const auto& req_id : ready) {
    auto found = books.requests.find(req_id);
    if (found == books.requests.end()) continue;
    std::optional<PublicKey32> key;
    if (found->second.encrypted) {
      // The room's own key: a store read is not worth holding the loop for here.
      const auto secret = room_secret_for(config, *found->second.room_id);
      if (secret) key = derive_room_keypair(derive_room_root(*secret, *found->second.room_id)).public_key;
      if (!key) {
        fail_request(books, req_id, "E2EE provider key resolve failed: missing room secret");
        continue;
      }
    }
    send_request(node, books, found->second, key ? &*key : nullptr);
  }
}

asio::awaitable<void> fail_requests_of(SwarmNode& node, PeerId peer) {
  SwarmProxyState& books = proxy_books(node);
  std::vector<std::pair<std::string, std::string>> gone;
  for (const auto& [req_id, request] : books.requests) {
    if (request.sent && request.provider_peer == peer) gone.emplace_back(req_id, request.provider);
  }
  for (const auto& [req_id, provider] : gone) {
    console::err("Swarm " + node.swarm_id() + " proxy " + req_id + ": provider " + provider + " disconnected");
    fail_request(books, req_id, "Provider " + provider + " disconnected before its reply was complete");
  }
  co_return;
}

asio::awaitable<void> take_proxy_response(SwarmNode& node, PeerId peer, libp2p::OutboundRequestId id,
                                          StreamMessage message) {
  SwarmProxyState& books = proxy_books(node);
  if (auto ack = books.piece_acks.find(id); ack != books.piece_acks.end()) {
    auto window = ack->second;
    books.piece_acks.erase(ack);
    --window->outstanding;
    window->signal.cancel();
    co_return;
  }
  auto outbound = books.outbound.find(id);
  if (outbound == books.outbound.end()) {
    if (!std::holds_alternative<Pong>(message.value)) {
      console::err("Swarm " + node.swarm_id() + " unexpected proxy response type: " + proxy_line_kind(message));
    }
    co_return;
  }
  const OutboundProxy sent = outbound->second;
  books.outbound.erase(outbound);
  auto found = books.requests.find(sent.req_id);
  if (found == books.requests.end() || found->second.provider_peer != peer) co_return;
  ConsumerRequest& request = found->second;
  request.deadline = SwarmClock::now() + node.context().settings.proxy_reply_timeout;

  if (sent.kind == OutboundProxy::Kind::auth) {
    if (std::holds_alternative<Pong>(message.value)) {
      send_plain_request(node, books, request);
    } else if (auto* refused = std::get_if<ProxyResponseError>(&message.value)) {
      fail_request(books, sent.req_id, refused->error);
    } else {
      fail_request(books, sent.req_id, std::string(kProxyAuthFailedText));
    }
    co_return;
  }
  if (auto* plain = std::get_if<ProxyResponse>(&message.value)) {
    if (plain->error) {
      fail_request(books, sent.req_id, *plain->error);
    } else {
      deliver_whole(node, books, sent.req_id, plain->body);
    }
  } else if (auto* sealed = std::get_if<EncryptedProxyResponse>(&message.value)) {
    if (sealed->error) {
      fail_request(books, sent.req_id, *sealed->error);
    } else if (sealed->stream.value_or(false)) {
      console::out("🔓 Swarm " + node.swarm_id() + " waiting for encrypted stream chunks for " + sent.req_id);
      drain_pieces(node, books, sent.req_id);
    } else if (!request.session_key || !request.room_id) {
      fail_request(books, sent.req_id, "missing outbound proxy state");
    } else {
      auto opened = decrypt_payload(*request.session_key, request.req_id, request.path, *request.room_id,
                                    sealed->nonce, sealed->ciphertext);
      std::string text = opened ? std::string(opened->begin(), opened->end()) : std::string();
      if (opened && !platform::core::is_valid_utf8(text)) opened = fail("reply is not UTF-8 text");
      if (!opened) {
        fail_request(books, sent.req_id, opened.error());
      } else {
        deliver_whole(node, books, sent.req_id, text);
        console::out("✅ Swarm " + node.swarm_id() + " decrypted encrypted proxy " + sent.req_id + " (single shot)");
      }
    }
  } else {
    console::err("Swarm " + node.swarm_id() + " unexpected proxy response type: " + proxy_line_kind(message));
  }
}

asio::awaitable<void> take_failed_request(SwarmNode& node, libp2p::OutboundFailure failure) {
  SwarmProxyState& books = proxy_books(node);
  if (auto ack = books.piece_acks.find(failure.request_id); ack != books.piece_acks.end()) {
    auto window = ack->second;
    books.piece_acks.erase(ack);
    --window->outstanding;
    window->failed = true;
    window->signal.cancel();
    co_return;
  }
  auto outbound = books.outbound.find(failure.request_id);
  if (outbound == books.outbound.end()) co_return;
  const std::string req_id = outbound->second.req_id;
  books.outbound.erase(outbound);
  fail_request(books, req_id, "Swarm proxy request failed: " + failure.describe());
}

bool take_reply_piece(SwarmNode& node, const PeerId& peer, StreamMessage& message) {
  const std::string* req_id = std::visit(
      [](const auto& value) -> const std::string* {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, ProxyResponseChunk> || std::is_same_v<T, ProxyResponseDone> ||
                      std::is_same_v<T, ProxyResponseError> || std::is_same_v<T, EncryptedProxyStreamChunk>) {
          return &value.req_id;
        } else {
          return nullptr;
        }
      },
      message.value);
  if (req_id == nullptr) return false;
  SwarmProxyState& books = proxy_books(node);
  auto found = books.requests.find(*req_id);
  // Only the provider the request went to may add to its reply.
  if (found == books.requests.end() || found->second.provider_peer != peer) return true;
  ConsumerRequest& request = found->second;
  request.deadline = SwarmClock::now() + node.context().settings.proxy_reply_timeout;
  const std::string id = *req_id;
  if (auto* chunk = std::get_if<ProxyResponseChunk>(&message.value)) {
    (void)scan_stream_chunk_usage(request.usage, chunk->chunk);
    request.pump->push(ProxyReplyItem::chunk(std::move(chunk->chunk)));
  } else if (std::holds_alternative<ProxyResponseDone>(message.value)) {
    finish_request(node, books, id);
  } else if (auto* error = std::get_if<ProxyResponseError>(&message.value)) {
    fail_request(books, id, std::move(error->error));
  } else if (auto* piece = std::get_if<EncryptedProxyStreamChunk>(&message.value)) {
    if (!request.encrypted || !request.session_key) return true;
    HeldPiece held{Bytes(piece->nonce.begin(), piece->nonce.end()),
                   Bytes(piece->ciphertext.begin(), piece->ciphertext.end()), piece->done};
    if (!request.pieces.hold(piece->seq, std::move(held)) && request.pieces.held() >= kMaxHeldPieces) {
      fail_request(books, id, "too many reply pieces out of order");
      return true;
    }
    drain_pieces(node, books, id);
  }
  return true;
}

void expire_silent_requests(SwarmProxyState& books, SwarmClock::time_point now) {
  std::vector<std::string> expired;
  for (const auto& [req_id, request] : books.requests) {
    if (request.deadline <= now) expired.push_back(req_id);
  }
  for (const auto& req_id : expired) fail_request(books, req_id, std::string(kRemoteReplyTimeoutText));
}

}  // namespace zurera
