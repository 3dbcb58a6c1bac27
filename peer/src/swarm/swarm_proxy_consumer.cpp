// The consumer side of the proxy transport: a proxy command becomes one
// request to the chosen provider, and what comes back (a whole reply, an error,
// or the header of a stream and its pieces) reaches the waiting local request
// through the remote road's reply relay, which also counts the request and
// hands its transaction off.
//
// The node's loop never waits for the store on a command's behalf: the
// command's blocked-peer lookups and the provider's key are a task's work,
// which hands the request back to the loop (the node's work channel) to be
// registered and sent; commands do not pass the loop one at a time.
#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "network/proxy_limits.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json_value.hpp"
#include "platform/json/uuid.hpp"
#include "platform/runtime/spawn.hpp"
#include "remote_road/provider_road.hpp"
#include "remote_road/road_records.hpp"
#include "swarm/proxy_line.hpp"
#include "swarm/swarm_provider_pick.hpp"
#include "swarm/swarm_proxy.hpp"
#include "swarm/swarm_proxy_parts.hpp"
#include "swarm/unserved_refusal.hpp"
#include "tx_db/blocked_peers.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace libp2p = platform::libp2p;
namespace console = platform::core::console;
using libp2p::PeerId;

namespace {

using Requests = std::map<RequestId, ConsumerRequest>;

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Carries a relay step out (on the node's strand, where the request's pump
// lives); a reply that ended leaves the books. What the step shows of the
// provider goes to its standing. A failure is told on a line that names the
// provider.
void settle(SwarmProxyState& books, Requests::iterator found, RelayStep step) {
  const bool end = step.end;
  RelayedReply& relay = found->second.relay;
  if (step.failed && !step.items.empty()) {
    console::err("Swarm " + relay.network_id + " proxy " + relay.req_id + " failed at provider " +
                 relay.provider + ": " + step.items.back().text);
  }
  books.standing.take_step(relay, step, SwarmClock::now());
  const RelayedReply* whole = step.recorded() ? &relay : nullptr;
  carry_out_relay(*books.road, std::move(step), whole, relay.pump->signal.get_executor());
  if (end) books.requests.erase(found);
}

// Ends a registered request with an error.
void fail_request(SwarmProxyState& books, const RequestId& req_id, std::string message) {
  auto found = books.requests.find(req_id);
  if (found == books.requests.end()) return;
  RelayStep step;
  relay_error(found->second.relay, std::move(message), step);
  settle(books, found, std::move(step));
}

// The console's words on a sealed stream's end.
void log_stream_end(const SwarmNode& node, const RelayedReply& relay, const RelayStep& step) {
  if (!step.end) return;
  if (step.failed) {
    console::err("Swarm " + node.swarm_id() + " encrypted stream chunk " + relay.req_id + " seq " +
                 std::to_string(relay.pieces.next_seq() - 1) + " decrypt failed: " + step.items.back().text);
  } else {
    console::out_later("✅ Swarm " + node.swarm_id() + " decrypted encrypted proxy " + relay.req_id + " (" +
                       std::to_string(relay.pieces.next_seq()) + " chunks)");
  }
}

Result<SealedBody> seal_body(const std::string& req_id, const std::string& path, const std::string& room_id,
                             const PublicKey32& provider_pk, const std::string& body);

// This node's proof of membership for a request in `room`.
std::optional<ProxyAuthProof> proof_for(const SwarmNode& node, const std::string& room) {
  return read_proxy_config(node, [&](const ClientConfig& config) {
    return build_proxy_auth_proof(config, node.context().peer_id, room, proxy_auth_now());
  });
}

// Sends (a sealed request as it was sealed beside the loop; a resend is sealed
// again here, under a fresh key); a plaintext request proves the membership first.
void send_request(SwarmNode& node, SwarmProxyState& books, ConsumerRequest& request) {
  const std::string& req_id = request.relay.req_id;
  const RequestId key(req_id);
  const std::string peer_text = request.provider_peer.to_string();
  // Its reply pieces come back as its own requests: the provider this node
  // chose is not held to the bounds of strangers.
  node.stack().admit_peer(request.provider_peer);
  request.relay.sent_at = SwarmClock::now();
  if (request.encrypted) {
    if (!request.sealing && request.attempt > 0 && request.room_id && request.provider_pk) {
      auto sealed = seal_body(req_id, request.relay.path, *request.room_id, *request.provider_pk,
                              compact(request.body));
      if (!sealed) {
        fail_request(books, key, sealed.error());
        return;
      }
      request.sealing = std::move(*sealed);
    }
    if (!request.sealing) {
      fail_request(books, key, "E2EE encrypt failed: missing room secret for " + *request.room_id);
      return;
    }
    SealedBody& sealed = *request.sealing;
    request.relay.sealed = ReplyOpening{std::move(sealed.key), *request.room_id};
    EncryptedProxyRequest message{.req_id = req_id,
                                  .path = request.relay.path,
                                  .room_id = *request.room_id,
                                  .consumer_ephemeral_pk = std::move(sealed.ephemeral_pk),
                                  .nonce = std::move(sealed.nonce),
                                  .ciphertext = std::move(sealed.ciphertext),
                                  .aad_version = kAadVersion,
                                  .auth = proof_for(node, *request.room_id)};
    request.sealing.reset();
    const auto id = node.send_message(request.provider_peer, StreamMessage{std::move(message)});
    books.outbound[id] = OutboundProxy{OutboundProxy::Kind::request, key, request.attempt};
    console::out_later("🔐 Swarm " + node.swarm_id() + " sent encrypted proxy " + req_id + " → " + peer_text);
  } else {
    const std::string room = request.room_id.value_or(node.swarm_id());
    auto proof = proof_for(node, room);
    if (!proof) {
      fail_request(books, key, std::string(kProxyAuthRequiredText));
      return;
    }
    const auto id = node.send_message(request.provider_peer, StreamMessage{ProxyAuth{std::move(*proof)}});
    books.outbound[id] = OutboundProxy{OutboundProxy::Kind::auth, key, request.attempt};
  }
  request.sent = true;
}

void send_plain_request(SwarmNode& node, SwarmProxyState& books, ConsumerRequest& request) {
  const std::string& req_id = request.relay.req_id;
  ProxyRequest message{.req_id = req_id, .path = request.relay.path, .body = request.body};
  const auto id = node.send_message(request.provider_peer, StreamMessage{std::move(message)});
  books.outbound[id] = OutboundProxy{OutboundProxy::Kind::request, RequestId(req_id), request.attempt};
  console::out_later("📨 Swarm " + node.swarm_id() + " sent proxy " + req_id + " → " +
                     request.provider_peer.to_string());
}

// Holds a request until its provider, being dialled, connects (send_waiting_requests).
void queue_for_provider(SwarmNode& node, SwarmProxyState& books, const ConsumerRequest& request) {
  const std::string& req_id = request.relay.req_id;
  console::out("⏳ Swarm " + node.swarm_id() + " queued proxy " + req_id + " for " + request.relay.provider +
               " until P2P connect");
  RequestId key(req_id);
  if (std::find(books.waiting_for_connect.begin(), books.waiting_for_connect.end(), key) ==
      books.waiting_for_connect.end())
    books.waiting_for_connect.push_back(std::move(key));
}

// Dials the request's provider and holds the request until it connects;
// false when it has no address that can be dialled.
bool wait_for_provider(SwarmNode& node, SwarmProxyState& books, const ConsumerRequest& request) {
  if (!node.dial_swarm_peer(request.relay.provider, request.listen_addrs)) return false;
  queue_for_provider(node, books, request);
  return true;
}

// A request whose delivery failed (its dial, or its connection before any
// reply byte arrived) goes out again: at once when its provider is connected,
// else once it connects. False when it may not: resent too often, part of its
// reply already given to the local request (never doubled), or no address.
bool resend_request(SwarmNode& node, SwarmProxyState& books, ConsumerRequest& request) {
  if (request.resends >= kSwarmRequestResends || !relay_untouched(request.relay)) return false;
  const bool connected = node.stack().is_connected(request.provider_peer);
  if (!connected && !node.dial_swarm_peer(request.relay.provider, request.listen_addrs)) return false;
  ++request.resends;
  ++request.attempt;
  restart_relay(request.relay);
  request.sent = false;
  request.deadline = reply_deadline(node.context().settings, false, SwarmClock::now());
  console::out("🔁 Swarm " + node.swarm_id() + " resending proxy " + request.relay.req_id + " (" +
               std::to_string(request.resends) + "/" + std::to_string(kSwarmRequestResends) + ")");
  if (connected) {
    send_request(node, books, request);
  } else {
    queue_for_provider(node, books, request);
  }
  return true;
}

// A request cut by its provider's disconnection that cannot go out again
// (its provider could not be dialled again, or it may not be sent again):
// it ends with the disconnection's text (its line names the provider).
void end_cut_request(SwarmProxyState& books, const RequestId& req_id) {
  auto found = books.requests.find(req_id);
  if (found == books.requests.end() || !found->second.disconnection) return;
  std::erase(books.waiting_for_connect, req_id);
  fail_request(books, req_id, *found->second.disconnection);
}

// Whether the member still offers `model`, takes jobs and is not held out, as the node knows it now.
bool still_offers(const SwarmNode& node, const std::string& peer_id, const std::string& model) {
  const auto entry = node.peer_catalog().find(peer_id);
  if (entry == node.peer_catalog().end() || !entry->second.accepting_jobs ||
      node.held_out_unreachable(peer_id))
    return false;
  return std::any_of(entry->second.models.begin(), entry->second.models.end(),
                     [&](const nlohmann::json& listed) {
                       const std::string* name = json_text_member(listed, "name");
                       return name && *name == model;
                     });
}

// Whether the request may still go to another provider: it provably reached
// no server so far, none of its reply reached the local request, and it has
// not been to as many providers as a request may.
bool may_pass_on(const ConsumerRequest& request) {
  return !request.disconnection && request.providers_tried < kSwarmProvidersPerRequest &&
         relay_untouched(request.relay);
}

// The request could not run where it went (`why`: its provider could not be
// reached, or refused it before any server had it): it goes to the next
// ranked member that still offers the model, takes jobs and can be reached
// (connected, or with an address to dial; one without is held out), sealed
// anew to that member and counted there. False when there is none, or when it
// may go to no other provider.
bool pass_to_next_provider(SwarmNode& node, SwarmProxyState& books, ConsumerRequest& request,
                           const std::string& why) {
  if (!may_pass_on(request)) return false;
  auto& next = request.next_providers;
  while (!next.empty()) {
    const SwarmProviderPick pick = std::move(next.front());
    next.erase(next.begin());
    if (!still_offers(node, pick.peer_id, request.relay.model)) continue;
    const PeerId peer = node.resolve_swarm_peer_id(pick.peer_id, pick.listen_addrs);
    const bool connected = node.stack().is_connected(peer);
    if (!connected && !node.dial_swarm_peer(pick.peer_id, pick.listen_addrs)) {
      node.hold_out_unreachable(pick.peer_id);
      continue;
    }
    console::out("↪️ Swarm " + node.swarm_id() + " passing proxy " + request.relay.req_id + " from " +
                 request.relay.provider + " to " + pick.peer_id + ": " + why);
    if (books.road->request_rates) books.road->request_rates->track_request_failure(request.relay.req_id);
    std::erase(books.waiting_for_connect, RequestId(request.relay.req_id));
    request.provider_peer = peer;
    request.relay.provider = pick.peer_id;
    request.listen_addrs = pick.listen_addrs;
    if (request.encrypted && pick.provider_static_pk) {
      if (auto parsed = parse_provider_static_pk(*pick.provider_static_pk)) request.provider_pk = *parsed;
    }
    ++request.attempt;
    ++request.providers_tried;
    restart_relay(request.relay);
    request.sealing.reset();
    request.sent = false;
    request.deadline = reply_deadline(node.context().settings, false, SwarmClock::now());
    start_relay(*books.road, request.relay);
    if (connected) {
      send_request(node, books, request);
    } else {
      queue_for_provider(node, books, request);
    }
    return true;
  }
  return false;
}

// A provider's error, before any of the reply: the request goes to the next
// provider when the error proves that no server had it.
bool pass_on_refusal(SwarmNode& node, SwarmProxyState& books, ConsumerRequest& request,
                     const std::string& error) {
  return refusal_never_reached_server(error) && pass_to_next_provider(node, books, request, error);
}

// An error for a command that never became a request (from any thread: the
// pump is reached on its own executor).
void refuse_command(const std::shared_ptr<ReplyPump>& pump, std::string text) {
  std::vector<ProxyReplyItem> items;
  items.push_back(ProxyReplyItem::error(std::move(text)));
  deliver_to_pump(pump, std::move(items), true);
}

// Seals a request's body to its provider: the session key comes from a key
// pair made for this request alone.
Result<SealedBody> seal_body(const std::string& req_id, const std::string& path, const std::string& room_id,
                             const PublicKey32& provider_pk, const std::string& body) {
  const auto ephemeral = platform::crypto::X25519PrivateKey::generate();
  auto key = agree_session_key(ephemeral, provider_pk, req_id, room_id);
  if (!key) return fail("E2EE encrypt failed: " + key.error());
  EncryptedPayload sealed = encrypt_payload(*key, req_id, path, room_id, as_bytes(body));
  return SealedBody{.key = std::move(*key),
                    .ephemeral_pk = ByteString(ephemeral.public_key().begin(), ephemeral.public_key().end()),
                    .nonce = ByteString(sealed.nonce.begin(), sealed.nonce.end()),
                    .ciphertext = ByteString(sealed.ciphertext.begin(), sealed.ciphertext.end())};
}

// The local client of a request left: the request ends here at once (what
// came up to the cut is recorded) and its exchange under way is given up
// (its stream reset), so that the provider hears of it and lets its server
// go; a piece of its reply that comes later is refused for the same reason.
void end_for_gone_client(SwarmProxyState& books, libp2p::Node& stack, const RequestId& req_id) {
  auto found = books.requests.find(req_id);
  if (found == books.requests.end()) return;
  // An exchange that had ended keeps its entry: its event, on its way, finds
  // the request gone and does nothing.
  std::erase_if(books.outbound, [&](const auto& sent) {
    return sent.second.req_id == req_id && stack.cancel_request(sent.first);
  });
  std::erase(books.waiting_for_connect, req_id);
  const RelayedReply& relay = found->second.relay;
  console::out_later("🚪 Swarm " + relay.network_id + " proxy " + relay.req_id + " to " + relay.provider +
                     ": its local client left after " + std::to_string(road_elapsed_ms(relay.started)) +
                     " ms, " + std::to_string(relay.received_bytes) + " bytes of the reply had come");
  RelayStep step;
  relay_client_gone(found->second.relay, step);
  settle(books, found, std::move(step));
}

// ---- a command on its way to the loop ----

// What a command needs of the node, copied on the loop.
struct CommandPlan {
  ProxyCommand command;
  std::shared_ptr<ReplyPump> pump;
  ProviderChoiceInputs choice;
  std::optional<std::string> room_id;
  bool encrypted = false;
  SharedRoadContext road;
  TxDb db;
};

// Where a prepared request goes: back to the node's loop.
struct PreparedRequest {
  CommandPlan plan;
  SwarmProviderPick pick;
  std::vector<SwarmProviderPick> next_providers;
  std::optional<PublicKey32> provider_pk;
  std::string req_id;
  std::uint64_t body_bytes = 0;
  std::optional<SealedBody> sealing;
};

void register_and_send(SwarmNode& node, PreparedRequest prepared);

// The part that waits (the store, the room's keys), off the node's loop.
asio::awaitable<void> prepare_command(std::shared_ptr<SwarmNodeWorkChannel> work, CommandPlan plan) {
  const std::shared_ptr<ReplyPump> pump = plan.pump;
  std::optional<SwarmProviderPick> pick;
  std::vector<SwarmProviderPick> next_providers;
  if (plan.command.peer_id) {
    const std::string named = plan.command.peer_id->str();
    const auto blocked = co_await tx_db_is_peer_blocked(plan.db, named);
    if (blocked && *blocked) {
      refuse_command(pump, "Peer " + named + " is blocked");
      co_return;
    }
    pick = SwarmProviderPick{named, {}, std::nullopt};
  } else {
    auto picks = co_await rank_swarm_picks(plan.db, plan.choice, plan.command.model);
    if (!picks.empty()) {
      pick = std::move(picks.front());
      next_providers.assign(std::make_move_iterator(picks.begin() + 1), std::make_move_iterator(picks.end()));
    }
  }
  if (!pick) {
    refuse_command(pump, "No swarm peers for model " + plan.command.model);
    co_return;
  }
  // The body's one serialisation: its size, and what is sealed.
  const std::string body = compact(plan.command.body);
  if (body.size() > kSwarmRequestBodyLimit) {
    refuse_command(pump, "Request body too large for swarm proxy");
    co_return;
  }
  // Encryption switched on never falls back to plaintext.
  if (plan.encrypted && !plan.room_id) {
    refuse_command(pump, std::string(kE2eeRoomMissingText));
    co_return;
  }
  std::optional<PublicKey32> provider_pk;
  if (plan.encrypted) {
    std::optional<std::string> advertised = pick->provider_static_pk;
    if (advertised) {
      if (auto parsed = parse_provider_static_pk(*advertised)) provider_pk = *parsed;
    }
    if (!provider_pk && !road_room_secret(*plan.road, *plan.room_id)) {
      refuse_command(pump, "E2EE provider key resolve failed: missing room secret");
      co_return;
    }
    if (!provider_pk) {
      auto keys = co_await road_room_keys(plan.road, *plan.room_id);
      if (!keys) {
        refuse_command(pump, "E2EE provider key resolve failed: " + keys.error());
        co_return;
      }
      provider_pk = keys->pair.public_key;
    }
  }
  std::string req_id = "p2p_" + platform::json::Uuid::time_ordered_v7().to_string();
  std::optional<SealedBody> sealing;
  if (plan.encrypted) {
    auto sealed = seal_body(req_id, plan.command.path, *plan.room_id, *provider_pk, body);
    if (!sealed) {
      refuse_command(pump, std::move(sealed.error()));
      co_return;
    }
    sealing = std::move(*sealed);
  }
  PreparedRequest prepared{.plan = std::move(plan),
                           .pick = std::move(*pick),
                           .next_providers = std::move(next_providers),
                           .provider_pk = provider_pk,
                           .req_id = std::move(req_id),
                           .body_bytes = body.size(),
                           .sealing = std::move(sealing)};
  auto handed = std::make_shared<PreparedRequest>(std::move(prepared));
  SwarmNodeWork next = [handed](SwarmNode& node) { register_and_send(node, std::move(*handed)); };
  auto [ec] = co_await work->async_send(boost::system::error_code(), std::move(next),
                                        asio::as_tuple(asio::use_awaitable));
  if (ec) refuse_command(pump, std::string(kSwarmNodeStoppedText));
}

// Back on the loop: the request is registered, then sent (or waits for its provider).
void register_and_send(SwarmNode& node, PreparedRequest prepared) {
  CommandPlan& plan = prepared.plan;
  const SwarmProviderPick& pick = prepared.pick;
  const PeerId provider_peer = node.resolve_swarm_peer_id(pick.peer_id, pick.listen_addrs);

  SwarmProxyState& books = proxy_books(node);
  ConsumerRequest request(provider_peer);
  RelayedReply& relay = request.relay;
  relay.req_id = std::move(prepared.req_id);
  relay.provider = pick.peer_id;
  relay.model = plan.command.model;
  relay.path = plan.command.path;
  relay.network = RoadNetwork::swarm;
  relay.network_id = node.swarm_id();
  relay.own_peer_id = node.context().peer_id;
  relay.request_bytes = prepared.body_bytes;
  relay.asked_stream = asks_stream(relay.path, plan.command.body);
  relay.pump = plan.pump;
  request.room_id = plan.room_id;
  request.encrypted = plan.encrypted;
  request.provider_pk = prepared.provider_pk;
  request.sealing = std::move(prepared.sealing);
  request.body = std::move(plan.command.body);
  request.listen_addrs = pick.listen_addrs;
  request.next_providers = std::move(prepared.next_providers);
  request.deadline = reply_deadline(node.context().settings, false, SwarmClock::now());
  request.load = RoadLoadCount(node.stack().executor());
  const RequestId req_id(relay.req_id);
  start_relay(*books.road, relay);
  auto [registered, inserted] = books.requests.insert_or_assign(req_id, std::move(request));
  ConsumerRequest& registered_request = registered->second;
  // Told on the node's executor, where the books are.
  registered_request.relay.pump->when_client_gone(
      [weak_books = std::weak_ptr<SwarmProxyState>(node.proxy_state()),
       weak_stack = node.stack().weak_from_this(), req_id] {
        auto books = weak_books.lock();
        auto stack = weak_stack.lock();
        if (books && stack) end_for_gone_client(*books, *stack, req_id);
      });
  if (!books.requests.contains(req_id)) return;

  if (node.stack().is_connected(provider_peer)) {
    registered_request.providers_tried = 1;
    send_request(node, books, registered_request);
    return;
  }
  if (wait_for_provider(node, books, registered_request)) {
    registered_request.providers_tried = 1;
    return;
  }
  // No address of it can be dialled: the request never left, and the member
  // is chosen no more until it connects.
  const std::string unreachable = "Peer " + pick.peer_id + " has no P2P listen addresses yet";
  node.hold_out_unreachable(pick.peer_id);
  if (pass_to_next_provider(node, books, registered_request, unreachable)) return;
  fail_request(books, req_id, unreachable);
}

CommandPlan plan_of(SwarmNode& node, ProxyCommand command, std::shared_ptr<ReplyPump> pump) {
  std::optional<std::string> cluster_id;
  if (command.cluster_id) cluster_id = command.cluster_id->str();
  const std::string swarm_id = command.swarm_id ? command.swarm_id->str() : node.swarm_id();
  std::optional<std::string> room_id = read_proxy_config(
      node, [&](const ClientConfig& config) { return resolve_proxy_room_id(config, cluster_id, swarm_id); });
  // A named provider needs no ranking.
  ProviderChoiceInputs choice = command.peer_id ? ProviderChoiceInputs{} : node.provider_choice_inputs();
  return CommandPlan{.command = std::move(command),
                     .pump = std::move(pump),
                     .choice = std::move(choice),
                     .room_id = std::move(room_id),
                     .encrypted = e2ee_enabled(),
                     .road = proxy_books(node).road,
                     .db = node.context().tx_db};
}

}  // namespace

asio::awaitable<void> handle_swarm_proxy_command(SwarmNode& node, ProxyCommand command) {
  const auto executor = node.stack().executor();
  auto pump = start_reply_pump(executor, std::move(command.reply), "swarm reply pump");
  if (command.swarm_id && command.swarm_id->str() != node.swarm_id()) {
    refuse_command(pump,
                   "Swarm id mismatch (cmd=" + command.swarm_id->str() + ", local=" + node.swarm_id() + ")");
    co_return;
  }
  CommandPlan plan = plan_of(node, std::move(command), std::move(pump));
  platform::runtime::spawn(road_work_side(executor), "swarm proxy command",
                           prepare_command(node.work_channel(), std::move(plan)));
}

void send_waiting_requests(SwarmNode& node, const PeerId& peer) {
  auto& books = proxy_books(node);
  std::vector<RequestId> ready;
  std::erase_if(books.waiting_for_connect, [&](const RequestId& req_id) {
    auto found = books.requests.find(req_id);
    if (found == books.requests.end()) return true;
    if (found->second.provider_peer != peer) return false;
    ready.push_back(req_id);
    return true;
  });
  for (const auto& req_id : ready) {
    auto found = books.requests.find(req_id);
    if (found != books.requests.end()) send_request(node, books, found->second);
  }
}

asio::awaitable<void> fail_requests_of(SwarmNode& node, PeerId peer) {
  SwarmProxyState& books = proxy_books(node);
  std::vector<RequestId> sent;
  for (const auto& [req_id, request] : books.requests) {
    if (request.sent && request.provider_peer == peer) sent.push_back(req_id);
  }
  // A resend may end a request (and so change the books): each is looked up again.
  for (const auto& req_id : sent) {
    auto found = books.requests.find(req_id);
    if (found == books.requests.end()) continue;
    ConsumerRequest& request = found->second;
    // It may have reached the provider's server before the connection closed.
    request.disconnection =
        "Provider " + request.relay.provider + " disconnected before its reply was complete";
    if (!resend_request(node, books, request)) end_cut_request(books, req_id);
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
    if (window->first_piece == id) window->first_taken = true;
    window->signal.cancel();
    co_return;
  }
  auto outbound = books.outbound.find(id);
  if (outbound == books.outbound.end()) {
    if (!std::holds_alternative<Pong>(message.value)) {
      console::err("Swarm " + node.swarm_id() +
                   " unexpected proxy response type: " + proxy_line_kind(message));
    }
    co_return;
  }
  const OutboundProxy sent = outbound->second;
  books.outbound.erase(outbound);
  auto found = books.requests.find(sent.req_id);
  if (found == books.requests.end() || found->second.provider_peer != peer ||
      found->second.attempt != sent.send)
    co_return;
  ConsumerRequest& request = found->second;
  // The proof's answer sends the request itself, whose answer is still to come.
  const bool answered = sent.kind != OutboundProxy::Kind::auth;
  request.deadline = reply_deadline(node.context().settings, answered, SwarmClock::now());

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
  // A provider in maintenance is left out until it announces again.
  const std::optional<std::string>* error = nullptr;
  if (auto* plain = std::get_if<ProxyResponse>(&message.value)) error = &plain->error;
  if (auto* sealed = std::get_if<EncryptedProxyResponse>(&message.value)) error = &sealed->error;
  std::optional<std::string> held_out;
  if (error && *error && **error == kRoadMaintenanceText) held_out = request.relay.provider;
  if (error && *error && pass_on_refusal(node, books, request, **error)) {
    if (held_out) co_await node.hold_out_member(std::move(*held_out));
    co_return;
  }
  RelayStep step;
  if (auto* plain = std::get_if<ProxyResponse>(&message.value)) {
    if (plain->error) {
      relay_error(request.relay, *plain->error, step);
    } else {
      relay_whole_text(request.relay, plain->body, step);
    }
  } else if (auto* sealed = std::get_if<EncryptedProxyResponse>(&message.value)) {
    const bool streamed = !sealed->error && sealed->stream.value_or(false);
    if (streamed)
      console::out_later("🔓 Swarm " + node.swarm_id() + " waiting for encrypted stream chunks for " +
                         sent.req_id.str());
    relay_sealed_answer(request.relay, *sealed, step);
    if (streamed) {
      log_stream_end(node, request.relay, step);
    } else if (step.whole) {
      console::out_later("✅ Swarm " + node.swarm_id() + " decrypted encrypted proxy " + sent.req_id.str() +
                         " (single shot)");
    }
  } else {
    console::err("Swarm " + node.swarm_id() + " unexpected proxy response type: " + proxy_line_kind(message));
    co_return;
  }
  settle(books, found, std::move(step));
  if (held_out) co_await node.hold_out_member(std::move(*held_out));
}

asio::awaitable<void> take_failed_request(SwarmNode& node, libp2p::OutboundFailure failure) {
  SwarmProxyState& books = proxy_books(node);
  if (auto ack = books.piece_acks.find(failure.request_id); ack != books.piece_acks.end()) {
    auto window = ack->second;
    books.piece_acks.erase(ack);
    --window->outstanding;
    // A piece whose exchange the consumer reset on a connection that stays
    // was refused; one lost with its connection, or unanswered, may not have
    // been (the consumer may send the request again).
    if (failure.kind == libp2p::OutboundFailureKind::kIo) {
      window->refused();
    } else {
      window->fail();
    }
    co_return;
  }
  auto outbound = books.outbound.find(failure.request_id);
  if (outbound == books.outbound.end()) co_return;
  const OutboundProxy sent = outbound->second;
  books.outbound.erase(outbound);
  auto found = books.requests.find(sent.req_id);
  // An earlier send of a request that has been sent again since.
  if (found == books.requests.end() || found->second.attempt != sent.send) co_return;
  ConsumerRequest& request = found->second;
  const std::string text = "Swarm proxy request failed: " + failure.describe();
  const bool undialled = failure.kind == libp2p::OutboundFailureKind::kDialFailure;
  const bool closed = failure.kind == libp2p::OutboundFailureKind::kConnectionClosed;
  // A closed connection may have carried it to the provider's server; a
  // failed dial carried it nowhere, and the provider is not reached from here.
  if (closed) request.disconnection = text;
  if (undialled) {
    node.hold_out_unreachable(request.relay.provider);
    if (pass_to_next_provider(node, books, request, text)) co_return;
    if (request.disconnection) {
      end_cut_request(books, sent.req_id);
      co_return;
    }
  }
  if ((undialled || closed) && resend_request(node, books, request)) co_return;
  fail_request(books, sent.req_id, text);
}

asio::awaitable<void> take_failed_dial(SwarmNode& node, PeerId peer, std::string error) {
  SwarmProxyState& books = proxy_books(node);
  // Another connection to the provider came up meanwhile (its waiting requests
  // went out with it), or another dial of it may still make it.
  if (node.stack().is_connected(peer) || node.stack().dial_under_way(peer)) co_return;
  std::vector<RequestId> waiting;
  for (const auto& req_id : books.waiting_for_connect) {
    auto found = books.requests.find(req_id);
    if (found != books.requests.end() && found->second.provider_peer == peer) waiting.push_back(req_id);
  }
  const std::string text = "Swarm proxy request failed: failed to dial the peer: " + error;
  for (const auto& req_id : waiting) {
    auto found = books.requests.find(req_id);
    if (found == books.requests.end()) continue;
    // The request could not be delivered: its provider is held out, and the
    // request goes to the next one (or is sent again to it, as before). One
    // cut by a disconnection may have been served: it ends.
    node.hold_out_unreachable(found->second.relay.provider);
    if (pass_to_next_provider(node, books, found->second, text)) continue;
    if (found->second.disconnection) {
      end_cut_request(books, req_id);
      continue;
    }
    if (resend_request(node, books, found->second)) continue;
    std::erase(books.waiting_for_connect, req_id);
    fail_request(books, req_id, text);
  }
}

ReplyPieceOutcome take_reply_piece(SwarmNode& node, const PeerId& peer, StreamMessage& message) {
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
  if (req_id == nullptr) return ReplyPieceOutcome::not_a_piece;
  SwarmProxyState& books = proxy_books(node);
  auto found = books.requests.find(RequestId(*req_id));
  // A reply nobody waits for any more: its provider is told by the refusal.
  if (found == books.requests.end()) return ReplyPieceOutcome::refused;
  // Only the provider the request went to may add to its reply.
  if (found->second.provider_peer != peer) return ReplyPieceOutcome::taken;
  ConsumerRequest& request = found->second;
  request.deadline = reply_deadline(node.context().settings, true, SwarmClock::now());
  RelayStep step;
  if (auto* chunk = std::get_if<ProxyResponseChunk>(&message.value)) {
    relay_text(request.relay, chunk->chunk, step);
  } else if (std::holds_alternative<ProxyResponseDone>(message.value)) {
    relay_done(request.relay, step);
  } else if (auto* error = std::get_if<ProxyResponseError>(&message.value)) {
    if (pass_on_refusal(node, books, request, error->error)) return ReplyPieceOutcome::taken;
    relay_error(request.relay, std::move(error->error), step);
  } else if (auto* piece = std::get_if<EncryptedProxyStreamChunk>(&message.value)) {
    if (!request.encrypted || !request.relay.sealed) return ReplyPieceOutcome::taken;
    relay_sealed_piece(request.relay, *piece, step);
    log_stream_end(node, request.relay, step);
  }
  settle(books, found, std::move(step));
  return ReplyPieceOutcome::taken;
}

void expire_silent_requests(SwarmProxyState& books, SwarmClock::time_point now) {
  std::vector<RequestId> expired;
  for (const auto& [req_id, request] : books.requests) {
    if (request.deadline <= now) expired.push_back(req_id);
  }
  for (const auto& req_id : expired) fail_request(books, req_id, std::string(kRemoteReplyTimeoutText));
}

}  // namespace zurera
