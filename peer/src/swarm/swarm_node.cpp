/*
 * Reacts to the events of one swarm's libp2p node and keeps the swarm's books: connected peers,
 * the pairing of client ids with libp2p ids, round-trip times and catalogues. handle_event passes
 * an event to its handler; a new listen address leads to a catalogue announcement, a new
 * connection to a ping and a catalogue sync, and the last close of a peer takes its entries out
 * again. The two id maps mirror each other and are changed together, in remember and on_closed.
 * Handlers that change addresses, peers or round-trip times call publish_view afterwards, so that
 * outside readers see the change.
 */
#include "swarm/swarm_node.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/lobby_url.hpp"
#include "lobby/lobby_records.hpp"
#include "p2p_protocol/gossip_message.hpp"
#include "platform/core/console.hpp"
#include "platform/http/query.hpp"
#include "swarm/node_addresses.hpp"
#include "swarm/proxy_line.hpp"
#include "swarm/swarm_names.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace libp2p = platform::libp2p;
namespace console = platform::core::console;
using Clock = std::chrono::steady_clock;
using libp2p::PeerId;

// The later initialisers read the members inputs_ and node_, because both parameters have been
// moved from by then. This relies on the class declaring these two members before the ones built
// from them.
SwarmNode::SwarmNode(SwarmNodeInputs inputs, std::shared_ptr<libp2p::Node> node)
    : inputs_(std::move(inputs)),
      node_(std::move(node)),
      bootnode_peers_(parse_bootnode_multiaddrs(inputs_.bootnodes)),
      rendezvous_namespace_(swarm_namespace_hash(inputs_.p2p_token)),
      work_(std::make_shared<SwarmNodeWorkChannel>(node_->executor(), kSwarmNodeWorkCapacity)) {}

// ---- names and books ----

std::string SwarmNode::label_of(const PeerId& peer) const {
  // Falls back to the libp2p id as text, so the result is usable as a label even before the client
  // id is learned; known_label returns nullopt in that case instead.
  auto found = peer_id_by_libp2p_.find(peer);
  return found != peer_id_by_libp2p_.end() ? found->second : peer.to_string();
}

std::optional<std::string> SwarmNode::known_label(const PeerId& peer) const {
  auto found = peer_id_by_libp2p_.find(peer);
  if (found == peer_id_by_libp2p_.end()) return std::nullopt;
  return found->second;
}

std::optional<PeerId> SwarmNode::known_peer(const std::string& label) const {
  auto found = libp2p_by_peer_id_.find(label);
  if (found == libp2p_by_peer_id_.end()) return std::nullopt;
  return found->second;
}

void SwarmNode::remember(const std::string& label, const PeerId& peer) {
  // Both directions are overwritten, so the latest pairing wins for this label and for this peer.
  libp2p_by_peer_id_.insert_or_assign(label, peer);
  peer_id_by_libp2p_.insert_or_assign(peer, label);
  // A member connected before its client id was known: its connection's
  // record (still under the key it was made with) now names the member by its
  // client id, so that its view meets its request figures and its block.
  const std::string libp2p_label = peer.to_string();
  // on_connected calls this with the libp2p id itself as label when nothing better is known, and
  // then there is nothing to rename. Otherwise only the record's peer_id changes: a peer P
  // recorded under "P@swarm:s1" that turns out to be "alice" keeps that key, which is why
  // on_closed erases the record under both labels.
  if (label == libp2p_label || !connected_peers_.contains(peer)) return;
  const bool renamed = context().connections->with([&](ConnectionTable& table) {
    auto found = table.find(swarm_session_key(libp2p_label, swarm_id()));
    if (found == table.end() || found->second.peer_id == label) return false;
    found->second.peer_id = label;
    return true;
  });
  // Joined with the old value so that a rename not yet reported is kept when this call renames
  // nothing. This method cannot await the connections_changed handler, so settle_connection_views
  // does it later.
  views_stale_ = views_stale_ || renamed;
}

asio::awaitable<void> SwarmNode::settle_connection_views() {
  if (!views_stale_) co_return;
  // Cleared before the await: a rename made while the handler runs sets the flag again and is
  // reported by the next call.
  views_stale_ = false;
  if (context().handlers.connections_changed) co_await context().handlers.connections_changed();
}

std::vector<std::string> SwarmNode::announce_listen_addrs() const {
  std::vector<std::string> out;
  for (const auto& listen : listen_addrs_) {
    // A listen address without an announceable form is left out, so the result can be empty;
    // on_listen and register_swarm_presence take empty as "nobody could dial us yet". The "/p2p/"
    // suffix ties the address to this node's id.
    if (auto announce = build_announce_address(listen, context().settings.announce_host)) {
      out.push_back(announce->to_string() + "/p2p/" + local_peer_id().to_string());
    }
  }
  return out;
}

void SwarmNode::confirm_external_addresses() {
  for (const auto& listen : listen_addrs_) {
    auto announce = build_announce_address(listen, context().settings.announce_host);
    if (!announce) continue;
    // Read anew for each listen address, and compared before adding, since this method runs again
    // on each new listen address and before each rendezvous registration; without the check the
    // same address would be added repeatedly.
    const auto& known = node_->external_addresses();
    if (std::find(known.begin(), known.end(), *announce) == known.end())
      node_->add_external_address(*announce);
  }
}

void SwarmNode::publish_view() {
  std::vector<std::string> peers;
  for (const auto& peer : connected_peers_) peers.push_back(peer.to_string());
  auto announce = announce_listen_addrs();
  // The lists are built beforehand and only moved in here, which keeps the callback short. The
  // round-trip times are copied, as the node goes on updating its own map.
  context().links->with(swarm_id(), [&](SwarmNodeView& view) {
    view.local_peer_id = local_peer_id().to_string();
    view.announce_addrs = std::move(announce);
    view.connected_peers = std::move(peers);
    view.peer_rtt_ms = peer_rtt_ms_;
  });
}

PeerId SwarmNode::resolve_swarm_peer_id(const std::string& client_peer_id,
                                        const std::vector<std::string>& known_addresses) {
  // A pairing already known wins and the addresses are not looked at. Only for an unknown client
  // id is the peer id taken from the addresses, and then remembered for the next call.
  if (auto found = libp2p_by_peer_id_.find(client_peer_id); found != libp2p_by_peer_id_.end())
    return found->second;
  PeerId id = parse_peer_multiaddrs(known_addresses, client_peer_id);
  remember(client_peer_id, id);
  return id;
}

// ---- dialling ----

bool SwarmNode::dial_swarm_peer(const std::string& client_peer_id,
                                const std::vector<std::string>& addresses) {
  // Unlike resolve_swarm_peer_id, this reads the id from the addresses even when the client id is
  // known, so a member that came back under a new libp2p id replaces its old pairing before the
  // dial.
  const PeerId id = parse_peer_multiaddrs(addresses, client_peer_id);
  remember(client_peer_id, id);
  return dial_learned(client_peer_id, id, addresses);
}

bool SwarmNode::dial_learned(const std::string& client_peer_id, const PeerId& id,
                             const std::vector<std::string>& addresses) {
  // True means connected already or a dial was started, not that the connection stands: a dial
  // that fails later arrives as OutgoingConnectionError in handle_event. The addresses are tried
  // in order until the node accepts one; false means that none was accepted or none was dialable.
  if (node_->is_connected(id)) return true;
  for (const auto& address :
       dial_addresses_for_peer(addresses, id, context().settings.allow_local_addresses)) {
    auto dialled = node_->dial(address);
    if (dialled) {
      console::out("📞 Swarm " + swarm_id() + " dialing " + address.to_string() + " (" + client_peer_id + ")");
      return true;
    }
    console::err("📞 Swarm " + swarm_id() + " dial failed for " + address.to_string() + " (" + client_peer_id +
                 "): " + dialled.error().message());
  }
  return false;
}

void SwarmNode::redial_bootnodes() {
  // Bootnodes are only needed while the node has no swarm peer. They never enter connected_peers_
  // (on_connected returns before that), so being connected to a bootnode alone does not end the
  // redialling.
  if (inputs_.bootnodes.empty() || !connected_peers_.empty()) return;
  // The pause is set by handle_event when a dial to a bootnode fails. With a failure at second 100
  // and a backoff of 30 seconds, calls before second 130 do nothing and the one at 130 dials
  // again.
  if (bootnode_redial_after_ && *bootnode_redial_after_ > Clock::now()) return;
  for (const auto& text : inputs_.bootnodes) {
    auto address = libp2p::Multiaddr::parse(text);
    if (!address) continue;
    // An address that names no peer cannot be checked for a connection, so it is dialled on each
    // pass.
    if (auto peer = address->peer_id(); peer && node_->is_connected(*peer)) continue;
    (void)node_->dial(*address);
  }
}

// ---- presence ----

asio::awaitable<void> SwarmNode::register_swarm_presence() {
  const auto addresses = announce_listen_addrs();
  // With no address to offer there is nothing to register, and the peer list is not fetched
  // either; on_listen calls this again once the first announce address appears.
  if (addresses.empty()) co_return;
  const auto& ctx = context();
  // The lobby's presence wire names a swarm by its token (body and query):
  // this is the only place the token leaves the node, and it is never logged.
  nlohmann::json body = {
      {"listen_addrs", addresses}, {"p2p_token", inputs_.p2p_token}, {"peer_id", ctx.peer_id}};
  auto posted = co_await ctx.http.post_json(lobby_http_url(ctx.lobby_host, "/api/p2p/swarm/presence"), body);
  // A failed registration is only logged: the list of the others is still fetched, so this node
  // can dial them even if they cannot find it.
  if (!posted) console::err("Swarm " + swarm_id() + " presence register failed: " + posted.error());

  // The token goes into a query string, where an unencoded "&" or "+" would change its value.
  auto listed = co_await ctx.http.get(lobby_http_url(ctx.lobby_host, "/api/public/p2p/swarm/peers") +
                                      "?p2p_token=" + platform::http::percent_encode(inputs_.p2p_token));
  if (!listed) co_return;
  if (!listed->ok()) {
    console::err("Swarm " + swarm_id() + " presence peers fetch failed: " + std::to_string(listed->status));
    co_return;
  }
  auto peers = read_presence_peers_response(listed->body);
  if (!peers) co_return;
  // The list can contain this client itself, so it is left out of the count here and skipped in
  // the loop below.
  const auto remote = std::count_if(peers->peers.begin(), peers->peers.end(),
                                    [&](const PresencePeer& peer) { return peer.peer_id != ctx.peer_id; });
  if (remote > 0) {
    console::out("🔍 Swarm " + swarm_id() + " presence: " + std::to_string(remote) +
                 " remote peer(s) to dial");
  }
  for (const auto& peer : peers->peers) {
    if (peer.peer_id == ctx.peer_id) continue;
    // Done before the connection check, so that a member already connected also gets its current
    // addresses into its catalogue entry.
    refresh_member_addresses(peer.peer_id, peer.listen_addrs);
    const PeerId id = parse_peer_multiaddrs(peer.listen_addrs, peer.peer_id);
    if (!node_->is_connected(id)) dial_swarm_peer(peer.peer_id, peer.listen_addrs);
  }
}

void SwarmNode::refresh_member_addresses(const std::string& client_peer_id,
                                         const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  auto found = peer_catalog_.find(client_peer_id);
  // Presence only updates a member whose catalogue has been received; it never creates an entry.
  if (found == peer_catalog_.end()) return;
  // A member's addresses stay its own: a list naming another peer is not taken.
  const auto& sender = found->second.sender;
  // An address that does not parse, or names no peer, does not count against the list, but one
  // naming another peer rejects the whole of it. For sender P, a list with "/p2p/P" and "/p2p/Q"
  // leaves the stored addresses as they were. An entry without a sender has nothing to compare
  // with and takes the list.
  const bool own = !sender || std::all_of(addresses.begin(), addresses.end(), [&](const std::string& text) {
    auto address = libp2p::Multiaddr::parse(text);
    return !address || !address->peer_id() || *address->peer_id() == *sender;
  });
  if (own) found->second.listen_addrs = addresses;
}

// ---- rendezvous ----

void SwarmNode::register_with_rendezvous_points() {
  if (bootnode_peers_.empty()) return;
  // Comes first because a libp2p rendezvous registration carries the node's external addresses.
  // Discovery is requested right away as well, without waiting for the registration's outcome,
  // which arrives as RendezvousRegistered or RendezvousRegisterFailed.
  confirm_external_addresses();
  for (const auto& point : bootnode_peers_) {
    (void)node_->rendezvous_register(rendezvous_namespace_, point);
    node_->rendezvous_discover(rendezvous_namespace_, point);
  }
}

void SwarmNode::discover_rendezvous_peers() {
  for (const auto& point : bootnode_peers_) {
    // Called when a registration was confirmed. It asks the connected points only, so that a
    // discovery does not depend on a dial to one that is down.
    if (node_->is_connected(point)) node_->rendezvous_discover(rendezvous_namespace_, point);
  }
}

void SwarmNode::on_discovered(const libp2p::RendezvousDiscovered& event) {
  for (const auto& registration : event.registrations) {
    // This node registers in the same namespace it searches, so its own registration can come
    // back.
    if (registration.peer == local_peer_id()) continue;
    // Taken by value because push_p2p below changes it. Adding the registered peer's id makes the
    // dial expect that peer and not whoever answers at the address.
    for (auto address : registration.addresses) {
      if (!dialable_learned_address(address, context().settings.allow_local_addresses)) continue;
      if (!address.peer_id()) address.push_p2p(registration.peer);
      (void)node_->dial(address);
    }
  }
}

// ---- pings and requests ----

OutboundRequestId SwarmNode::send_message(const PeerId& peer, const StreamMessage& message) {
  // The returned id is what ties an answer to its question: the ping senders store it in
  // pending_pings_, where on_response and the OutboundFailure branch look it up.
  return node_->send_request(peer, encode_proxy_line(message));
}

void SwarmNode::ping_peers() {
  // A copy, so that a change to the map while the pings go out cannot invalidate the loop.
  const auto mappings = libp2p_by_peer_id_;
  for (const auto& [label, peer] : mappings) {
    if (peer == local_peer_id() || !node_->is_connected(peer)) continue;
    const auto id = send_message(peer, StreamMessage{Ping{}});
    // Keeps the label and the start time under the request id; on_response turns them into a
    // round-trip time, and a failed request just removes the entry.
    pending_pings_.insert_or_assign(id, std::make_pair(label, Clock::now()));
  }
}

asio::awaitable<void> SwarmNode::handle_proxy_command(ProxyCommand command) {
  const auto& handler = context().handlers.proxy_command;
  if (handler) {
    co_await handler(*this, std::move(command));
    co_return;
  }
  // Without a handler the asker gets an error as its reply and is not left waiting on the channel.
  co_await command.reply.send(ProxyReplyItem::error("No swarm peers for model " + command.model));
}

// What a model-start request heard by gossip is assumed to need, before any measurement.
constexpr std::uint64_t kOfferEstimatedVramMb = 4096;

void SwarmNode::take_model_start_gossip(const GossipMessage::ModelStartRequest& request) {
  // Our own request is already on the board, put there by handle_model_start; it must not come
  // back as an offer to ourselves.
  if (request.requested_by == context().peer_id) return;
  // A node without a configuration counts as accepting. With one, the swarm's own setting decides,
  // read anew for each request so that a change takes effect at once.
  const bool accepting = !context().config || context().config->read([&](const ClientConfig& config) {
    return swarm_accepting_jobs(config, swarm_id());
  });
  if (!accepting || !context().offers) return;
  // The board keeps one entry per request id and a bounded number per swarm,
  // so a member repeating or flooding requests cannot make it grow.
  IncomingModelOffer offer;
  offer.req_id = request.req_id;
  offer.model = request.model;
  offer.network = NetworkRef::swarm(swarm_id());
  offer.requested_by = request.requested_by;
  offer.estimated_vram_mb = kOfferEstimatedVramMb;
  // The time comes from the board's own clock, as it does for the entries handle_model_start puts
  // there.
  offer.received_at_unix = context().offers->now();
  context().offers->put(std::move(offer));
}

asio::awaitable<void> SwarmNode::on_gossip(const libp2p::GossipsubMessage& message) {
  auto decoded = decode_gossip_message(message.message.data);
  if (!decoded) co_return;  // undecodable: dropped
  if (auto* update = std::get_if<GossipMessage::CatalogUpdate>(&decoded->value)) {
    // In gossipsub the source is the peer that wrote the message, not the neighbour that passed it
    // on, so the catalogue is credited to its author.
    PeerId author = message.message.source;
    // An author numbers its gossip in order: one older than the newest taken
    // from it would replace its newer announcement with an earlier one.
    const auto newest = catalog_gossip_seen_.find(author);
    // Equal numbers are dropped too: after 7 was taken, 7 and 5 are ignored and 8 is accepted.
    if (newest != catalog_gossip_seen_.end() && message.message.sequence_number <= newest->second) co_return;
    // Only connected authors are noted, because on_closed is what removes the entries; one noted
    // for a peer that never connects would stay for good.
    if (node_->is_connected(author)) catalog_gossip_seen_[author] = message.message.sequence_number;
    CatalogRecord record = std::move(*update);
    co_await receive_catalog_sync(std::move(record), std::move(author));
  } else if (auto* request = std::get_if<GossipMessage::ModelStartRequest>(&decoded->value)) {
    take_model_start_gossip(*request);
  }
}

void SwarmNode::handle_model_start(const ModelStartAction& action) {
  // An action names its swarm, and one meant for another swarm has no effect here.
  if (action.swarm_id != swarm_id()) return;
  GossipMessage message;
  if (action.kind == ModelStartAction::Kind::request) {
    // The request is put on the board as pending before it is published, so it is there even when
    // encoding or publishing fails below; such a failure is only logged.
    if (context().offers) {
      ModelStartRequest start;
      start.req_id = action.req_id;
      start.model = action.model;
      start.network = NetworkRef::swarm(swarm_id());
      start.status = "pending";
      start.updated_at_unix = context().offers->now();
      context().offers->put(std::move(start));
    }
    message.value = GossipMessage::ModelStartRequest{action.req_id, action.model, context().peer_id};
  } else {
    // Answered: the offer no longer waits for the user.
    if (context().offers) context().offers->take_model_offer(NetworkRef::swarm(swarm_id()), action.req_id);
    message.value = GossipMessage::ModelStartRespond{action.req_id, action.accept, context().peer_id};
  }
  auto encoded = serialize_gossip_message(message);
  if (!encoded) {
    console::err("P2P model start error (swarm " + swarm_id() + "): " + encoded.error());
    return;
  }
  // The topic is built from the token's hash, so members holding the same token arrive at the same
  // topic without agreeing on it.
  auto published = node_->publish(gossip_modelstart_topic(inputs_.p2p_token), *encoded);
  if (!published)
    console::err("P2P model start error (swarm " + swarm_id() + "): " + published.error().describe());
}

void SwarmNode::handle_moderation(const PeerModerationAction& action) {
  // Other kinds of action need nothing from the node. For a disconnect only the connection is
  // ended here; the books are cleaned by on_closed when the close event arrives.
  if (action.kind != PeerModerationAction::Kind::disconnect) return;
  auto known = libp2p_by_peer_id_.find(action.peer_id);
  if (known == libp2p_by_peer_id_.end()) return;
  node_->disconnect(known->second);
}

// ---- events ----

asio::awaitable<void> SwarmNode::on_listen(libp2p::NewListenAddr event) {
  // Must be read before the new address is added, since the last line compares it with the state
  // afterwards. If the first listen address cannot be announced and the second can, the
  // registration runs at the second and not again at the third.
  const bool announced_before = !announce_listen_addrs().empty();
  listen_addrs_.push_back(event.address);
  confirm_external_addresses();
  const auto announce = announce_listen_addrs();
  console::out("🌐 Swarm " + swarm_id() + " listening on " + event.address.to_string() + "/p2p/" +
               local_peer_id().to_string());
  if (!announce.empty()) {
    std::string joined;
    for (const auto& address : announce) joined += (joined.empty() ? "" : ", ") + address;
    console::out("📡 Swarm " + swarm_id() + " announcing: " + joined);
  } else {
    console::err(
        "⚠️ Swarm " + swarm_id() +
        " has no routable P2P announce address — set ZURERA_P2P_ANNOUNCE_HOST (e.g. docker service name)");
  }
  publish_view();
  (void)co_await publish_catalog();
  // The node's first announce address: the members meet it now, not at the
  // first presence tick (a restarted member would be out of reach that long).
  if (!announced_before && !announce.empty()) co_await register_swarm_presence();
}

asio::awaitable<void> SwarmNode::on_connected(libp2p::ConnectionEstablished event) {
  const PeerId peer = event.peer;
  if (peer == local_peer_id()) co_return;
  // A bootnode is a meeting point, not a member: it gets no connection record, ping or catalogue,
  // and connecting to it only starts the rendezvous registration.
  if (bootnode_peers_.contains(peer)) {
    register_with_rendezvous_points();
    co_return;
  }
  // A further connection to the same peer stops here, so the peer keeps its first record and is
  // not greeted twice.
  if (!connected_peers_.insert(peer).second) co_return;
  console::out("🤝 Swarm " + swarm_id() + " P2P connected to " + peer.to_string());
  const std::string label = label_of(peer);
  // For a peer whose client id is unknown this pairs the libp2p id's text with the peer itself.
  // That entry is needed: ping_peers walks this map and would otherwise pass the peer over.
  remember(label, peer);
  // A member held out as unreachable is reached: it is chosen and listed again.
  if (unreachable_.erase(label) > 0) {
    console::out("🔓 Swarm " + swarm_id() + " takes " + label + " back: it is connected");
    std::set<std::string> names;
    if (auto entry = peer_catalog_.find(label); entry != peer_catalog_.end())
      add_model_names(entry->second, names);
    merge_listed_models(std::move(names));
  }
  const auto direction = event.outbound ? ConnectionDirection::outbound : ConnectionDirection::inbound;
  context().connections->with([&](ConnectionTable& table) {
    // The key is fixed with the label known now. If the client id is learned later, remember
    // changes the peer_id inside the record and leaves the key.
    table.insert_or_assign(swarm_session_key(label, swarm_id()),
                           ConnectionRecord{.cluster_id = std::nullopt,
                                            .swarm_id = swarm_id(),
                                            .direction = direction,
                                            .peer_id = label,
                                            .connected_at = Clock::now(),
                                            .attestation_flags = 0,
                                            .data_channel_open = true});
  });
  if (context().handlers.connections_changed) co_await context().handlers.connections_changed();
  // Pinged at once, so that the peer has a round-trip time without waiting for the next round of
  // pings.
  const auto id = send_message(peer, StreamMessage{Ping{}});
  pending_pings_.insert_or_assign(id, std::make_pair(label, Clock::now()));
  publish_view();
  auto sync = co_await build_catalog_sync();
  // Sent straight to the new peer, so it need not wait for the next catalogue gossip. Its Pong is
  // not in pending_pings_ and therefore goes to the response handler.
  send_message(peer, sync);
  // Comes last, so that the handler finds the peer already recorded, pinged and sent the
  // catalogue.
  if (context().handlers.peer_connected) co_await context().handlers.peer_connected(*this, peer);
}

asio::awaitable<void> SwarmNode::on_closed(libp2p::ConnectionClosed event) {
  // A peer with another connection still open stays known, recorded and tracked.
  if (event.remaining > 0 || node_->is_connected(event.peer)) co_return;
  // From here on the peer is gone. Forgetting its gossip number matters as well: a member that
  // restarts may count from a lower number, and its new announcements would be dropped as old.
  connected_peers_.erase(event.peer);
  catalog_gossip_seen_.erase(event.peer);
  std::string label = event.peer.to_string();
  // The label has to be read before the pairing is erased, as the rest of the cleaning needs it.
  if (auto found = peer_id_by_libp2p_.find(event.peer); found != peer_id_by_libp2p_.end()) {
    label = found->second;
    peer_id_by_libp2p_.erase(found);
  }
  libp2p_by_peer_id_.erase(label);
  // The record and the figures may still be kept under the libp2p id, when the
  // peer's client id was learned after it connected.
  const std::string libp2p_label = event.peer.to_string();
  // Its round-trip time was of this connection: a member that comes back
  // ranks on a time measured anew, and one this node cannot reach has none.
  peer_rtt_ms_.erase(label);
  peer_rtt_ms_.erase(libp2p_label);
  context().connections->with([&](ConnectionTable& table) {
    table.erase(swarm_session_key(label, swarm_id()));
    table.erase(swarm_session_key(libp2p_label, swarm_id()));
  });
  // Forgotten under both labels for the same reason as the record above; when the client id was
  // never learned the two are equal and the second call repeats the first.
  if (context().request_rates) {
    context().request_rates->forget_tracked_peer(label);
    context().request_rates->forget_tracked_peer(libp2p_label);
  }
  if (context().handlers.peer_disconnected) {
    auto disconnected = context().handlers.peer_disconnected(*this, event.peer);
    co_await std::move(disconnected);
  }
  if (context().handlers.connections_changed) co_await context().handlers.connections_changed();
  publish_view();
  // A member that left no longer offers its models.
  std::set<std::string> names;
  // Matched by the sender's libp2p id and not by label, so the entry is found whatever name it is
  // kept under. The model names are collected before the entry goes, because the merge below needs
  // to know which models were affected.
  const auto gone = std::erase_if(peer_catalog_, [&](const auto& entry) {
    if (entry.second.sender != event.peer) return false;
    add_model_names(entry.second, names);
    return true;
  });
  if (gone > 0) co_await merge_swarm_catalog(std::move(names), false);
}

asio::awaitable<void> SwarmNode::on_request(libp2p::InboundRequest request) {
  auto message = decode_proxy_line(request.request);
  if (!message) {
    // The reader's message may quote the line, which may hold a request body: only its size is told.
    console::err("Swarm " + swarm_id() + " inbound proxy request " + std::to_string(request.request_id) +
                 " failed: undecodable proxy line of " + std::to_string(request.request.size()) + " bytes");
    co_return;
  }
  std::optional<StreamMessage> answer;
  // Answered here without any handler, so the other side can measure its round-trip time even when
  // no request handler is set.
  if (std::holds_alternative<Ping>(message->value)) {
    answer = StreamMessage{Pong{}};
  } else if (auto* sync = std::get_if<CatalogSync>(&message->value)) {
    CatalogRecord record = std::move(*sync);
    PeerId sender = request.peer;
    // Awaited before the answer is set, so the Pong tells the sender that its catalogue has been
    // processed and not merely received.
    co_await receive_catalog_sync(std::move(record), std::move(sender));
    answer = StreamMessage{Pong{}};
  } else if (context().handlers.request) {
    // The handler also gets the channel. When it returns no message, or when no handler is set,
    // nothing is sent from here.
    answer = co_await context().handlers.request(*this, request.peer, std::move(*message), request.channel);
  }
  if (!answer) co_return;
  // The awaits above can take a while, and the peer may have gone in the meantime. The log names
  // only the kind of the answer, since its content may hold a reply body.
  if (!request.channel.is_open()) {
    console::err("Swarm " + swarm_id() + " libp2p proxy response channel closed for " +
                 proxy_line_kind(*answer));
    co_return;
  }
  if (auto sent = node_->send_response(std::move(request.channel), encode_proxy_line(*answer)); !sent) {
    console::err("Swarm " + swarm_id() +
                 " failed to send libp2p proxy response: " + proxy_line_kind(*answer));
  }
}

asio::awaitable<void> SwarmNode::on_response(libp2p::ResponseReceived response) {
  auto message = decode_proxy_line(response.response);
  if (!message) co_return;
  // Pings are recognised by request id and not by the Pong itself, because a catalogue sync is
  // answered with a Pong too and must not be taken as a time measurement.
  if (auto ping = pending_pings_.find(response.request_id); ping != pending_pings_.end()) {
    if (std::holds_alternative<Pong>(message->value)) {
      // Fractions are cut off: a round trip of 12.9 ms is stored as 12, and one under a
      // millisecond as 0.
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ping->second.second);
      peer_rtt_ms_.insert_or_assign(ping->second.first,
                                    static_cast<std::uint64_t>(std::max<long long>(0, elapsed.count())));
      publish_view();
    }
    // Removed whatever the answer was; a reply other than Pong ends the ping without a new time
    // and does not reach the response handler.
    pending_pings_.erase(ping);
    co_return;
  }
  if (context().handlers.response) {
    co_await context().handlers.response(*this, response.peer, response.request_id, std::move(*message));
  }
}

// The event is held by value in this coroutine, so the handlers that take a reference, such as
// on_gossip, can use it across their own awaits until they return.
asio::awaitable<void> SwarmNode::handle_event(libp2p::NodeEvent event) {
  if (auto* listen = std::get_if<libp2p::NewListenAddr>(&event)) {
    co_await on_listen(std::move(*listen));
  } else if (auto* established = std::get_if<libp2p::ConnectionEstablished>(&event)) {
    co_await on_connected(std::move(*established));
  } else if (auto* closed = std::get_if<libp2p::ConnectionClosed>(&event)) {
    co_await on_closed(std::move(*closed));
  } else if (auto* failed = std::get_if<libp2p::OutgoingConnectionError>(&event)) {
    // A bootnode that cannot be reached only sets the pause that redial_bootnodes respects; it is
    // neither logged nor reported to dial_failed.
    if (failed->peer && bootnode_peers_.contains(*failed->peer)) {
      bootnode_redial_after_ = Clock::now() + context().settings.bootnode_backoff;
    } else {
      console::err("Swarm " + swarm_id() + " outgoing connection failed to " +
                   (failed->peer ? "Some(" + failed->peer->to_string() + ")" : std::string("None")) + ": " +
                   failed->error);
      if (failed->peer && context().handlers.dial_failed)
        co_await context().handlers.dial_failed(*this, *failed->peer, failed->error);
    }
  } else if (auto* gossip = std::get_if<libp2p::GossipsubMessage>(&event)) {
    co_await on_gossip(*gossip);
  } else if (auto* subscribed = std::get_if<libp2p::GossipsubSubscribed>(&event)) {
    on_subscribed(*subscribed);
  } else if (auto* inbound = std::get_if<libp2p::InboundRequest>(&event)) {
    co_await on_request(std::move(*inbound));
  } else if (auto* response = std::get_if<libp2p::ResponseReceived>(&event)) {
    co_await on_response(std::move(*response));
  } else if (auto* outbound = std::get_if<libp2p::OutboundFailure>(&event)) {
    // The erase runs first and tells the cases apart: a lost ping is found, removed and done with,
    // while any other request gives 0 and is passed to the handler.
    if (pending_pings_.erase(outbound->request_id) == 0 && context().handlers.request_failed)
      co_await context().handlers.request_failed(*this, std::move(*outbound));
  } else if (auto* inbound_failure = std::get_if<libp2p::InboundFailure>(&event)) {
    console::err("Swarm " + swarm_id() + " inbound proxy request " +
                 std::to_string(inbound_failure->request_id) + " failed: " + inbound_failure->describe());
  } else if (std::holds_alternative<libp2p::RendezvousRegistered>(event)) {
    // Asks again now that the registration stands, which can bring in members that were not yet
    // listed at the first discovery.
    discover_rendezvous_peers();
  } else if (auto* refused = std::get_if<libp2p::RendezvousRegisterFailed>(&event)) {
    console::err("Swarm " + swarm_id() + " rendezvous register failed: " +
                 std::string(libp2p::rendezvous_error_name(refused->error)));
  } else if (auto* discovered = std::get_if<libp2p::RendezvousDiscovered>(&event)) {
    on_discovered(*discovered);
  }
}

}  // namespace zurera
