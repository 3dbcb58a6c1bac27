/*
 * Owns a peer's listeners, dials, connections and protocol services, and reports what happens
 * through one event queue. An accepted connection takes a place in set-up, is upgraded, and is
 * registered in on_connection, where a successful dial ends too; on_connection_closed undoes the
 * registration. Streams that remotes open are negotiated and passed to the handler for their
 * protocol. Coroutines hold a shared pointer to the node, while session callbacks hold weak ones
 * and look connections up by id. The state is shared without locks, so calls and coroutines must
 * not run in parallel, and anything looked up before a co_await may be gone after it.
 */
#include "platform/libp2p/node.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/libp2p/detail/deadline.hpp"
#include "platform/libp2p/identify.hpp"
#include "platform/libp2p/multistream.hpp"
#include "platform/libp2p/ping.hpp"
#include "platform/libp2p/rendezvous.hpp"
#include "platform/libp2p/request_response.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera::platform::libp2p {

using namespace boost::asio::experimental::awaitable_operators;

// Starts gossipsub only after construction, because weak_from_this and shared_from_this work only
// once a shared_ptr owns the node.
std::shared_ptr<Node> Node::create(boost::asio::any_io_executor executor, Keypair identity,
                                   NodeConfig config) {
  auto node = std::shared_ptr<Node>(new Node(std::move(executor), std::move(identity), std::move(config)));
  if (node->gossipsub_) node->gossipsub_->start();
  return node;
}

// The services are given the node while it is still being built, so their constructors must not
// ask it for a shared pointer. The Noise key is generated anew for each node and is separate from
// its identity.
Node::Node(boost::asio::any_io_executor executor, Keypair identity, NodeConfig config)
    : executor_(std::move(executor)),
      identity_(std::move(identity)),
      local_peer_id_(identity_.peer_id()),
      config_(std::move(config)),
      noise_static_(crypto::x25519_generate()),
      took_place_(config_.upgrade_timeout),
      event_ready_(executor_) {
  identify_ = std::make_unique<Identify>(*this);
  request_response_ = std::make_unique<RequestResponse>(*this);
  if (config_.gossipsub) gossipsub_ = std::make_unique<Gossipsub>(*this);
  rendezvous_ = std::make_unique<RendezvousClient>(*this);
  if (config_.answer_pings) serve_ping(*this);
}

Node::~Node() = default;

// ---- events ----

void Node::emit(NodeEvent event) {
  // Only gossip is dropped: it is the one kind a remote can send without end.
  if (events_.size() >= config_.max_queued_events && std::holds_alternative<GossipsubMessage>(event)) {
    // Logs the 1st, 1001st, 2001st drop and so on, so that a flood of gossip does not flood the
    // log as well.
    if (dropped_events_++ % 1000 == 0)
      spdlog::warn("libp2p node: event queue full, {} gossip messages dropped so far", dropped_events_);
    return;
  }
  events_.push_back(std::move(event));
  // Every waiter wakes, and next_event tests the queue again, so one event still goes to one of
  // them. event_queued_ runs inside emit, in the middle of whatever method raised the event.
  event_ready_.notify_all();
  if (event_queued_) event_queued_();
}

// Waits in a loop because poll_event or another waiter may take the event between the wake-up and
// the moment this coroutine runs. `self` keeps the node alive during the wait.
Task<NodeEvent> Node::next_event() {
  auto self = shared_from_this();
  while (events_.empty()) co_await event_ready_.wait();
  NodeEvent event = std::move(events_.front());
  events_.pop_front();
  co_return event;
}

std::optional<NodeEvent> Node::poll_event() {
  if (events_.empty()) return std::nullopt;
  NodeEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// ---- listening ----

IoResult<ListenerId> Node::listen(const Multiaddr& address) {
  if (shut_down_) return io_fail(Errc::kAborted);
  auto listener = TcpListener::listen(executor_, address, config_.listen_backlog);
  if (!listener) return io_fail(listener.error());
  ListenerId id = next_listener_++;
  std::shared_ptr<TcpListener> shared(std::move(*listener));
  // Stored before accept_loop is spawned, since the loop runs only while this id is in listeners_.
  listeners_[id] = shared;
  for (auto& reachable : shared->reachable_addresses()) emit(NewListenAddr{id, std::move(reachable)});
  runtime::spawn(executor_, "libp2p accept", accept_loop(id, shared));
  return id;
}

namespace {

// What an inbound connection counts against: its remote IP address ("/ip4/A").
std::string remote_ip(const Multiaddr& remote) {
  if (remote.empty()) return "unknown";
  std::string text = remote.to_string();
  if (auto port = text.find("/tcp/"); port != std::string::npos) text.resize(port);
  return text;
}

}  // namespace

Task<void> Node::accept_loop(ListenerId id, std::shared_ptr<TcpListener> listener) {
  auto self = shared_from_this();
  while (!shut_down_ && listeners_.contains(id)) {
    auto tcp = co_await listener->accept();
    if (!tcp) {
      // A closed listener ends its pending accept with operation_aborted, which is the normal way
      // out of this loop.
      if (tcp.error() == boost::asio::error::operation_aborted || shut_down_) break;
      spdlog::debug("libp2p accept failed: {}", tcp.error().message());
      // Out of descriptors and the like: try again after a pause.
      co_await detail::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Read before the stream is moved into the upgrade. The same text is the key for the counts,
    // the marks and the member addresses.
    std::string address = remote_ip((*tcp)->remote_address());
    auto place = take_inbound_place(address);
    if (!place) {
      // Closed before any handshake: a refused connection costs a descriptor for a moment and no work.
      (*tcp)->reset();
      if (refused_inbound_++ % 1000 == 0)
        spdlog::warn("libp2p node: inbound connection from {} refused ({}); {} refused so far", address,
                     place.error(), refused_inbound_);
      continue;
    }
    // Copied now, because the set-up may give way to a newcomer before the upgrade coroutine first
    // runs, and its entry would then be gone.
    auto end = set_ups_.at(*place).end;
    // Holds the id and a weak pointer, so a handshake still running neither keeps the node alive
    // nor touches a set-up that has been removed.
    HandshakeProgress progress = [weak = weak_from_this(), id = *place] {
      if (auto node = weak.lock()) node->note_progress(id);
    };
    runtime::spawn(
        executor_, "libp2p inbound upgrade",
        inbound_upgrade(std::move(*tcp), std::move(address), *place, std::move(end), std::move(progress)));
  }
}

// Tests the limits, then books the place and returns its id, which inbound_upgrade must give back
// through end_inbound_set_up. The place test comes last because it may evict another set-up, and a
// newcomer that one of the other limits refuses must not cost anyone a place.
std::expected<Node::SetUpId, std::string_view> Node::take_inbound_place(const std::string& address) {
  const InboundLimits& limits = config_.inbound;
  if (inbound_.pending + inbound_.open >= limits.max_connections)
    return std::unexpected("inbound connection limit");
  // Looked up with find, so that a refused address leaves no entry behind in by_address.
  AddressCounts from_address;
  if (auto it = inbound_.by_address.find(address); it != inbound_.by_address.end()) from_address = it->second;
  if (from_address.connections >= limits.max_per_address) return std::unexpected("limit per remote address");
  if (from_address.pending >= limits.max_pending_per_address)
    return std::unexpected("connections in set-up limit per address");
  const std::size_t places =
      limits.max_pending + (member_addresses_.contains(address) ? limits.kept_pending : 0);
  // With the defaults, a stranger needs an eviction once 10 set-ups are pending, and a member's
  // address once 13 are. The mark is tested first, so a marked newcomer evicts nobody.
  if (inbound_.pending >= places && (marked_stalling(address) || !evict_stalled_set_up(address)))
    return std::unexpected("connections in set-up limit");
  // Looked up only now, because an eviction may have erased entries from by_address, this
  // address's own among them.
  auto& taken = inbound_.by_address[address];
  ++taken.connections;
  ++taken.pending;
  ++inbound_.pending;
  const SetUpId id = next_set_up_++;
  const auto now = std::chrono::steady_clock::now();
  // The timer serves two ends: it limits the whole set-up to upgrade_timeout, and
  // evict_stalled_set_up moves its expiry to stop the set-up early. Progress starts at the time of
  // accept, so a remote that sends nothing is measured from there.
  set_ups_.emplace(
      id, InboundSetUp{address, now,
                       std::make_shared<boost::asio::steady_timer>(executor_, config_.upgrade_timeout), now});
  return id;
}

// An unknown id is ignored: the set-up has ended or given way, and the handshake just had one more
// message to report.
void Node::note_progress(SetUpId id) {
  if (auto it = set_ups_.find(id); it != set_ups_.end())
    it->second.progressed = std::chrono::steady_clock::now();
}

// One pass finds two candidates: the set-up longest without progress among those that must give
// way, and, as a fallback, the oldest one that has lasted too long. With evict_after at 1 s and
// unmarked addresses that last moved on 0.4 s, 1.2 s and 2.5 s ago, the last one goes. Returns
// true with one place freed, or false with nothing changed.
bool Node::evict_stalled_set_up(const std::string& newcomer) {
  const InboundLimits& limits = config_.inbound;
  const auto now = std::chrono::steady_clock::now();
  // Stallers that come back at once would otherwise take each other's places
  // in turn, all the time, ahead of the newcomers they keep out.
  if (took_place_.contains(newcomer, now)) return false;
  // A remote on a slow link completes each message of its handshake within
  // its round trip: a set-up whose remote has completed none for evict_after
  // waits on a stall of the remote's making, however long it has lasted and
  // however many bytes it has sent (a byte at a time keeps a socket busy, not
  // a handshake going). A set-up from an address that stalled one of its own
  // before, or keeps breaking its set-ups off, holds a free place only until
  // someone else needs it: stallers that come back together as their
  // deadlines end would otherwise take every place anew at once, and hold
  // each for evict_after again, and strangers that break theirs off just
  // within evict_after and dial again at once would take back every place
  // they free. One that moves on, but so slowly that it has lasted as long as
  // a step may, gives way too. What the set-up's address did before earns it
  // no pass: a handshake completed from it may have been anyone's, and a
  // member's address may be shared with a staller. Only the kept places stay
  // members': a newcomer from another address takes a member's address's
  // set-up only while such newcomers hold fewer than the shared places.
  const bool newcomer_member = member_addresses_.contains(newcomer);
  std::size_t strangers = 0;
  for (const auto& [id, set_up] : set_ups_) strangers += !member_addresses_.contains(set_up.address);
  // With the default 10 shared places: if strangers hold 10, member set-ups are in the kept places
  // and a stranger must pass them over. If strangers hold 8 and members 5, two of the members sit
  // in shared places, so any of them may give way.
  const bool spare_members = !newcomer_member && strangers >= limits.max_pending;
  auto stalled = set_ups_.end();
  auto oldest = set_ups_.end();
  for (auto it = set_ups_.begin(); it != set_ups_.end(); ++it) {
    const InboundSetUp& set_up = it->second;
    if (spare_members && member_addresses_.contains(set_up.address)) continue;
    // A marked address qualifies even if it moved on a moment ago, but it still competes on
    // progress: an unmarked set-up silent for 2.5 s goes before a marked one that moved on 0.1 s
    // ago.
    const bool gives_way = marked_stalling(set_up.address) || now - set_up.progressed >= limits.evict_after;
    if (gives_way && (stalled == set_ups_.end() || set_up.progressed < stalled->second.progressed))
      stalled = it;
    // The first match is kept, which is the oldest when set_ups_ is walked in id order, as ids
    // only grow. Taking the larger of the two times also means that an evict_after of
    // duration::max() switches this fallback off together with the main rule.
    if (oldest == set_ups_.end() && now - set_up.started >= std::max(limits.step_timeout, limits.evict_after))
      oldest = it;
  }
  if (stalled == set_ups_.end()) stalled = oldest;
  if (stalled == set_ups_.end()) return false;
  // Moved out and erased before the timer is touched. inbound_upgrade takes a missing id to mean
  // that its place was given away, and end_inbound_set_up then returns early, so the place is not
  // given back twice and the address is not marked.
  InboundSetUp evicted = std::move(stalled->second);
  set_ups_.erase(stalled);
  took_place_.insert(newcomer, now);
  // Ends the set-up's wait at once, whether it waits already or not yet.
  evicted.end->expires_at(std::chrono::steady_clock::time_point::min());
  give_back_set_up_place(evicted, false);
  log_gave_way(evicted, newcomer, now);
  return true;
}

// Uses two separate logs, each writing only when its note() returns a count. An address that keeps
// breaking off is reported in the first even if it also stalled before, so frequent short set-ups
// do not use up the lines meant for long stalls.
void Node::log_gave_way(const InboundSetUp& evicted, const std::string& newcomer,
                        std::chrono::steady_clock::time_point now) {
  using std::chrono::milliseconds;
  const auto lasted = std::chrono::duration_cast<milliseconds>(now - evicted.started).count();
  if (breaks_off(evicted.address)) {
    if (auto since_line = broke_off_log_.note(now))
      spdlog::warn(
          "libp2p node: an inbound set-up from {} gave its place to a newcomer from {} after {} ms: {} "
          "set-ups from that address ended without a connection in less than {} ms each since a member "
          "last connected from it; {} set-up(s) of such addresses gave way since the last such line",
          evicted.address, newcomer, lasted, broken_off_.count(evicted.address),
          std::chrono::duration_cast<milliseconds>(config_.inbound.evict_after).count(), *since_line);
    return;
  }
  if (auto since_line = gave_way_log_.note(now)) {
    std::string known;
    if (stalled_.contains(evicted.address)) known += " (an address that stalled before)";
    if (member_addresses_.contains(evicted.address)) known += " (an address a member connected from)";
    spdlog::warn(
        "libp2p node: an inbound set-up from {}{} gave its place to a newcomer from {} after {} ms, {} ms "
        "without a handshake message from its remote; {} set-up(s) gave way since the last such line",
        evicted.address, known, newcomer, lasted,
        std::chrono::duration_cast<milliseconds>(now - evicted.progressed).count(), *since_line);
  }
}

// Runs once for each inbound_upgrade, from the destructor of its Place. A missing id means that an
// eviction has already given the place back, and going on would lower the counts a second time.
void Node::end_inbound_set_up(SetUpId id, bool connected) {
  auto it = set_ups_.find(id);
  if (it == set_ups_.end()) return;
  InboundSetUp ended = std::move(it->second);
  set_ups_.erase(it);
  give_back_set_up_place(ended, connected);
  // A set-up cut short by our own shutdown says nothing about the remote, so it leaves no mark.
  if (connected || shut_down_) return;
  const auto lasted = std::chrono::steady_clock::now() - ended.started;
  // With the defaults, a set-up that fails after 1.5 s marks its address at once, while one that
  // fails after 0.2 s adds one to a count that marks at 3.
  if (lasted >= config_.inbound.evict_after) {
    mark_stalled(ended.address, lasted);
  } else {
    broken_off_.insert(ended.address);
  }
}

void Node::mark_stalled(const std::string& address, std::chrono::steady_clock::duration lasted) {
  stalled_.insert(address);
  if (auto since_line = stalled_log_.note(std::chrono::steady_clock::now()))
    spdlog::warn(
        "libp2p node: an inbound set-up from {} came to nothing after {} ms; until a member connects from "
        "that address, its set-ups give their places to any newcomer from an address not so marked, and it "
        "takes no other's place; {} such set-up(s) since the last such line",
        address, std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count(), *since_line);
}

bool Node::marked_stalling(const std::string& address) const {
  return stalled_.contains(address) || breaks_off(address);
}

// The count includes the latest break-off, so a limit of 3 marks on the third. A limit of 0 would
// mark every address, as any count reaches it.
bool Node::breaks_off(const std::string& address) const {
  return broken_off_.count(address) >= config_.inbound.break_offs_to_mark;
}

// Gives back the place in set-up in both counts. The address's total goes down only if no
// connection came of the set-up.
void Node::give_back_set_up_place(const InboundSetUp& set_up, bool connected) {
  --inbound_.pending;
  auto it = inbound_.by_address.find(set_up.address);
  if (it == inbound_.by_address.end()) return;
  --it->second.pending;
  // The order of the test matters: with `connected` set, the decrement is not evaluated and the
  // open connection stays counted until release_inbound_address.
  if (!connected && --it->second.connections == 0) inbound_.by_address.erase(it);
}

// Ends what take_inbound_place began for a connection that was established. Erasing at zero keeps
// by_address down to addresses that hold a connection now.
void Node::release_inbound_address(const std::string& address) {
  auto it = inbound_.by_address.find(address);
  if (it != inbound_.by_address.end() && --it->second.connections == 0) inbound_.by_address.erase(it);
}

// Reached from admit_peer for connections already up and from on_connection for later ones, so it
// does not matter whether admission or connection comes first.
void Node::remember_member_address(const std::string& address) {
  member_addresses_.insert(address);
  stalled_.erase(address);
  broken_off_.erase(address);
}

// An inbound connection returns the text saved at accept, the same key its counts use. An outbound
// one is worked out from the address dialled.
std::string Node::remote_ip_of(const Connection& connection) const {
  return connection.outbound ? remote_ip(connection.endpoint) : connection.inbound_address;
}

// Takes its arguments by value, as it outlives the accept_loop round that spawned it and they must
// live in its own frame.
Task<void> Node::inbound_upgrade(std::unique_ptr<TcpStream> tcp, std::string address, SetUpId id,
                                 std::shared_ptr<boost::asio::steady_timer> end, HandshakeProgress progress) {
  auto self = shared_from_this();
  // The place taken at accept: given back at the end of the set-up, unless a
  // connection came of it, which keeps its place by the address until it
  // closes, or a newcomer took it, which gave it back then.
  struct Place {
    Node& node;
    SetUpId id;
    bool kept = false;
    ~Place() { node.end_inbound_set_up(id, kept); }
  } place{*this, id};
  // Whichever side ends first cancels the other: index 0 is the upgrade, index 1 the timer.
  // as_tuple turns a cancelled wait into an ordinary result, so an eviction that moves the expiry
  // ends the race just as the deadline does, and an expiry already past ends it as soon as the
  // wait starts.
  auto result = co_await (upgrade_inbound(std::move(tcp), identity_, noise_static_, config_.yamux,
                                          config_.inbound.step_timeout, std::move(progress)) ||
                          end->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  // Tested before the result is used. If the place was given away just as the upgrade succeeded,
  // the connection no longer counts anywhere and must not be registered. It is closed and started
  // without callbacks, so the node hears nothing more of it.
  if (!set_ups_.contains(id)) {
    if (result.index() == 0 && std::get<0>(result)) {
      auto& session = std::get<0>(result)->session;
      session->close();
      session->start(nullptr, nullptr);
    }
    co_return;
  }
  if (result.index() == 1) {
    spdlog::debug("libp2p inbound connection: upgrade timed out");
    co_return;
  }
  auto& upgraded = std::get<0>(result);
  if (!upgraded) {
    spdlog::debug("libp2p inbound connection failed: {}", upgraded.error().message());
    co_return;
  }
  if (shut_down_) co_return;
  // Moves the place from pending to open. When the coroutine returns, Place lowers the pending
  // counts but leaves the address's total, which on_connection_closed lowers later together with
  // inbound_.open.
  place.kept = true;
  ++inbound_.open;
  on_connection(next_connection_++, std::move(*upgraded), false, address);
}

// ---- dialling ----

IoResult<ConnectionId> Node::dial(const Multiaddr& address) {
  if (shut_down_) return io_fail(Errc::kAborted);
  auto expected = address.peer_id();
  // Catches only an address that names our own id. One that names no peer is caught in dial_task,
  // when the handshake shows who answered.
  if (expected && *expected == local_peer_id_) return io_fail(Errc::kAddressNotSupported);
  ConnectionId id = next_connection_++;
  // Recorded before the task runs, so that disconnect, shutdown and dial_under_way see the dial at
  // once. The connection it leads to keeps this id.
  dials_[id] = PendingDial{expected};
  runtime::spawn(executor_, "libp2p dial", dial_task(id, {address}, expected));
  return id;
}

void Node::add_peer_address(const PeerId& peer, const Multiaddr& address) {
  auto& known = peer_addresses_[peer];
  Multiaddr plain = address.without_p2p();
  if (std::find(known.begin(), known.end(), plain) == known.end()) known.push_back(std::move(plain));
}

void Node::remember_identified_addresses(const PeerId& peer, const std::vector<Multiaddr>& addresses) {
  std::vector<Multiaddr> dialable;
  for (const auto& address : addresses) {
    auto plain = address.without_p2p();
    const auto& c = plain.components();
    bool tcp = c.size() == 2 && c[1].protocol == MultiaddrProtocol::kTcp &&
               (c[0].protocol == MultiaddrProtocol::kIp4 || c[0].protocol == MultiaddrProtocol::kDns4);
    if (tcp) dialable.push_back(std::move(plain));
  }
  // A list with nothing to dial leaves the earlier one in place instead of emptying it.
  if (dialable.empty()) return;
  // The cache is bounded by dropping the peer that was added first. A peer that identifies itself
  // again gets its list replaced below but keeps its turn in the order, so each peer is in the
  // queue once.
  if (!identified_addresses_.contains(peer)) {
    identified_order_.push_back(peer);
    if (identified_order_.size() > kIdentifiedAddressCache) {
      identified_addresses_.erase(identified_order_.front());
      identified_order_.pop_front();
    }
  }
  identified_addresses_[peer] = std::move(dialable);
}

// The order matters, as dial_task tries the addresses one after another: those given through
// add_peer_address come before those from identify, and repeats are left out.
std::vector<Multiaddr> Node::known_addresses(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  for (const auto* book : {&peer_addresses_, &identified_addresses_})
    if (auto it = book->find(peer); it != book->end())
      for (const auto& address : it->second)
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  return out;
}

// An aborted dial still counts until its task removes it. A dial to an address that named no peer
// matches nobody.
bool Node::dial_under_way(const PeerId& peer) const {
  for (const auto& [id, dial] : dials_)
    if (dial.peer == peer) return true;
  return false;
}

void Node::dial_known_addresses(const PeerId& peer) {
  // The dial already running will settle the peer's waiting requests, by a connection or by
  // on_dial_failed, so a second one is not needed.
  if (dial_under_way(peer)) return;
  auto addresses = known_addresses(peer);
  if (shut_down_ || addresses.empty()) {
    request_response_->on_dial_failure(peer, "no addresses for the peer");
    forget_admission_if_gone(peer);
    return;
  }
  ConnectionId id = next_connection_++;
  dials_[id] = PendingDial{peer};
  runtime::spawn(executor_, "libp2p dial", dial_task(id, std::move(addresses), peer));
}

// Tries the addresses in turn until one gives a usable connection. Each has the full
// upgrade_timeout, so with 10 s, three addresses that never answer take 30 s. The error of the
// last attempt is the one reported.
Task<void> Node::dial_task(ConnectionId id, std::vector<Multiaddr> addresses,
                           std::optional<PeerId> expected) {
  auto self = shared_from_this();
  // Captures by reference, which holds because each attempt is awaited inside this coroutine,
  // whose frame keeps the locals alive.
  auto attempt = [&](Multiaddr address) -> Task<IoResult<UpgradedConnection>> {
    auto tcp = co_await tcp_dial(executor_, address);
    if (!tcp) co_return io_fail(tcp.error());
    co_return co_await upgrade_outbound(std::move(*tcp), identity_, noise_static_, expected, config_.yamux);
  };
  std::string error = "no address to dial";
  for (const auto& address : addresses) {
    auto result = co_await (attempt(address) || detail::sleep_for(config_.upgrade_timeout));
    // Read after the wait, since disconnect and shutdown only set flags while the attempt runs.
    // The contains test keeps dials_[id] from creating an entry.
    bool aborted = !dials_.contains(id) || dials_[id].aborted || shut_down_;
    if (result.index() == 1) {
      error = address.to_string() + ": connection set-up timed out";
    } else if (auto& upgraded = std::get<0>(result); !upgraded) {
      error = address.to_string() + ": " + upgraded.error().message();
    } else if (aborted) {
      // The handshake succeeded but nobody wants the connection any more, so it is closed without
      // being registered and without callbacks.
      upgraded->session->close();
      upgraded->session->start(nullptr, nullptr);
      error = "dial aborted";
      break;
    } else if (upgraded->remote_peer == local_peer_id_) {
      upgraded->session->close();
      upgraded->session->start(nullptr, nullptr);
      error = address.to_string() + ": dialled the local peer";
    } else {
      // Removed before on_connection, so that a connected peer does not also appear to have a dial
      // under way. The failure path below does the same, or on_dial_failed would find this very
      // dial and wait for it.
      dials_.erase(id);
      on_connection(id, std::move(*upgraded), true);
      co_return;
    }
    if (aborted) break;
  }
  dials_.erase(id);
  on_dial_failed(id, expected, error);
}

// The event goes out for every failed dial, but waiting requests fail only when the peer has
// neither a usable connection nor another dial that may succeed.
void Node::on_dial_failed(ConnectionId id, const std::optional<PeerId>& peer, const std::string& error) {
  emit(OutgoingConnectionError{id, peer, error});
  if (!peer || is_connected(*peer)) return;
  if (dial_under_way(*peer)) return;  // another dial may still make it
  request_response_->on_dial_failure(*peer, error);
  forget_admission_if_gone(*peer);
}

// ---- connections ----

void Node::on_connection(ConnectionId id, UpgradedConnection upgraded, bool outbound,
                         std::string inbound_address) {
  std::weak_ptr<Node> weak = weak_from_this();
  auto session = upgraded.session;
  // Registered before the session starts, so that a callback which comes early finds the id.
  connections_.insert_or_assign(id, Connection{id,
                                               upgraded.remote_peer,
                                               upgraded.remote_address,
                                               outbound,
                                               session,
                                               std::move(inbound_address),
                                               {}});
  // The weak pointers keep the session, which the node owns a share of, from owning the node in
  // turn.
  session->start(
      [weak, id](std::shared_ptr<YamuxStream> stream) {
        if (auto self = weak.lock()) self->on_inbound_stream(id, std::move(stream));
      },
      [weak, id](error_code reason) {
        if (auto self = weak.lock()) self->on_connection_closed(id, reason);
      });
  const PeerId& peer = upgraded.remote_peer;
  if (admitted_.contains(peer)) remember_member_address(remote_ip_of(connections_.at(id)));
  // Queued before the services are told, so the application sees the connection before events they
  // raise about it. The count includes this connection, so 1 means the peer's first.
  emit(ConnectionEstablished{peer, id, upgraded.remote_address, outbound, count_connections(peer)});
  identify_->on_connection_established(id, peer);
  request_response_->on_connection_established(id, peer);
  if (gossipsub_) gossipsub_->on_connection_established(id, peer);
}

void Node::on_connection_closed(ConnectionId id, error_code reason) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // Moved out and erased first, so that the counts below cover only what is left: 0 tells the
  // services and the application that the peer is gone. The admission check depends on this order
  // too.
  Connection closed = std::move(it->second);
  connections_.erase(it);
  // Undoes the ++inbound_.open made in inbound_upgrade; dialled connections were never counted.
  if (!closed.outbound) {
    --inbound_.open;
    release_inbound_address(closed.inbound_address);
  }
  forget_admission_if_gone(closed.peer);
  identify_->on_connection_closed(id);
  request_response_->on_connection_closed(id);
  if (gossipsub_) gossipsub_->on_connection_closed(id, closed.peer, count_connections(closed.peer));
  emit(ConnectionClosed{closed.peer, id, closed.endpoint, count_connections(closed.peer), reason.message()});
}

// Only asks the session to close. The entry is removed, and the event raised, when the session
// reports back to on_connection_closed.
void Node::close_connection(ConnectionId id) {
  if (auto it = connections_.find(id); it != connections_.end()) it->second.session->close();
}

void Node::on_inbound_stream(ConnectionId id, std::shared_ptr<YamuxStream> stream) {
  auto it = connections_.find(id);
  if (it == connections_.end() || shut_down_) return;
  PeerId peer = it->second.peer;
  // Captures nothing and takes everything as parameters: the lambda object is gone when this
  // function returns, while the parameters are kept in the coroutine's frame.
  auto negotiate = [](std::shared_ptr<Node> self, ConnectionId id, PeerId peer,
                      std::shared_ptr<YamuxStream> stream) -> Task<void> {
    auto protocols = self->supported_protocols();
    // On time-out the stream is reset, which makes the pending read fail and so ends the
    // negotiation. expired() also covers an agreement reached just as time ran out, when the
    // stream is already reset.
    detail::Deadline deadline(self->executor_, self->config_.negotiation_timeout,
                              [stream] { stream->reset(); });
    auto chosen = co_await multistream_listen(*stream, protocols);
    if (!chosen || deadline.expired()) co_return;
    // Looked up after the wait, because handlers may have changed since the list was taken;
    // shutdown clears them.
    auto handler = self->handlers_.find(*chosen);
    if (handler == self->handlers_.end()) co_return;
    handler->second(ProtocolStream{std::move(stream), std::move(peer), id, *chosen});
  };
  runtime::spawn(executor_, "libp2p inbound stream",
                 negotiate(shared_from_this(), id, std::move(peer), std::move(stream)));
}

bool Node::is_connected(const PeerId& peer) const {
  return connection_of(peer) != nullptr;
}

// An id is given when a dial starts, so "newest" goes by id and not by the time the connection
// came up. The pointer leads into connections_ and must not be kept across a co_await.
const Node::Connection* Node::connection_of(const PeerId& peer) const {
  // The newest connection to the peer that is still usable.
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it)
    if (it->second.peer == peer && !it->second.session->is_closed()) return &it->second;
  return nullptr;
}

// Counts connections that are closing but not yet reported closed, which connection_of passes
// over.
std::size_t Node::count_connections(const PeerId& peer) const {
  std::size_t n = 0;
  for (const auto& [id, c] : connections_)
    if (c.peer == peer) ++n;
  return n;
}

std::vector<PeerId> Node::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& [id, c] : connections_)
    if (std::find(out.begin(), out.end(), c.peer) == out.end()) out.push_back(c.peer);
  return out;
}

// Dials are only flagged, and dial_task acts on it when its current attempt ends. The loop over
// connections relies on close() not calling on_connection_closed before it returns, as that would
// erase from the map being walked.
void Node::disconnect(const PeerId& peer) {
  for (auto& [id, dial] : dials_)
    if (dial.peer == peer) dial.aborted = true;
  for (auto& [id, c] : connections_)
    if (c.peer == peer) c.session->close();
}

void Node::admit_peer(const PeerId& peer) {
  // Once admitted, each connection it opens is remembered as it comes up.
  if (!admitted_.insert(peer).second) return;
  for (const auto& [id, c] : connections_)
    if (c.peer == peer) remember_member_address(remote_ip_of(c));
}

// Admission lasts while the peer has a connection or a dial under way, so a peer admitted during a
// dial is still admitted when it connects. Once both are gone it must be admitted anew.
void Node::forget_admission_if_gone(const PeerId& peer) {
  if (count_connections(peer) == 0 && !dial_under_way(peer)) admitted_.erase(peer);
}

std::size_t Node::unadmitted_request_bytes() const {
  return request_response_->unadmitted_bytes();
}

void Node::add_external_address(const Multiaddr& address) {
  if (std::find(external_addresses_.begin(), external_addresses_.end(), address) == external_addresses_.end())
    external_addresses_.push_back(address);
}

// ---- streams ----

void Node::set_stream_handler(const std::string& protocol, StreamHandler handler) {
  // A second handler for the same protocol replaces the first; streams already handed over are not
  // affected.
  handlers_[protocol] = std::move(handler);
}

std::vector<std::string> Node::supported_protocols() const {
  std::vector<std::string> out;
  for (const auto& [protocol, handler] : handlers_) out.push_back(protocol);
  return out;
}

Task<IoResult<ProtocolStream>> Node::open_stream(const PeerId& peer, std::vector<std::string> protocols) {
  const Connection* connection = connection_of(peer);
  if (!connection) co_return io_fail(Errc::kConnectionClosed);
  co_return co_await open_stream(connection->id, std::move(protocols));
}

Task<IoResult<ProtocolStream>> Node::open_stream(ConnectionId id, std::vector<std::string> protocols) {
  auto self = shared_from_this();
  auto it = connections_.find(id);
  if (it == connections_.end()) co_return io_fail(Errc::kConnectionClosed);
  // Copied out now, because the connection may close during the negotiation and `it` would no
  // longer be valid.
  PeerId peer = it->second.peer;
  auto stream = it->second.session->open_stream();
  if (!stream) co_return io_fail(stream.error());
  auto opened = *stream;
  detail::Deadline deadline(executor_, config_.negotiation_timeout, [opened] { opened->reset(); });
  auto chosen = co_await multistream_select(*opened, protocols);
  // Tested before the result, because the time-out resets the stream and the read then fails with
  // an error that hides the real cause.
  if (deadline.expired()) co_return io_fail(Errc::kTimeout);
  if (!chosen) co_return io_fail(chosen.error());
  co_return ProtocolStream{std::move(opened), std::move(peer), id, std::move(*chosen)};
}

void Node::remember_listed_protocols(ConnectionId id, std::vector<std::string> protocols) {
  // The connection may have closed by the time the list arrives, and then there is nothing to
  // keep.
  if (auto it = connections_.find(id); it != connections_.end())
    it->second.listed_protocols = std::move(protocols);
}

// Our order decides, not the remote's: with ours {A, B} and a listed {B, A} the result is A.
// Before a list is stored, or when nothing matches, the result is nullopt.
std::optional<std::string> Node::listed_protocol(ConnectionId id, std::span<const std::string> ours) const {
  auto it = connections_.find(id);
  if (it == connections_.end()) return std::nullopt;
  const auto& listed = it->second.listed_protocols;
  for (const auto& protocol : ours)
    if (std::find(listed.begin(), listed.end(), protocol) != listed.end()) return protocol;
  return std::nullopt;
}

// Returns at once with nothing sent; the proposal leaves with the first write. Unlike open_stream
// it sets no deadline, so limiting the wait for the answer is up to the caller. Both pointers
// refer to the same Yamux stream.
IoResult<std::pair<std::shared_ptr<LazySelectStream>, std::shared_ptr<YamuxStream>>> Node::open_lazy_stream(
    ConnectionId id, std::string protocol) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return io_fail(Errc::kConnectionClosed);
  auto stream = it->second.session->open_stream();
  if (!stream) return io_fail(stream.error());
  return std::pair{std::make_shared<LazySelectStream>(*stream, std::move(protocol)), *stream};
}

// ---- request-response ----

OutboundRequestId Node::send_request(const PeerId& peer, Bytes request) {
  return request_response_->send_request(peer, std::move(request));
}

Result<void> Node::send_response(ResponseChannel channel, Bytes response) {
  return request_response_->send_response(std::move(channel), std::move(response));
}

bool Node::cancel_request(OutboundRequestId id) {
  return request_response_->cancel_request(id);
}

void Node::refuse_request(ResponseChannel channel) {
  request_response_->refuse_request(std::move(channel));
}

// ---- ping ----

Task<IoResult<std::chrono::steady_clock::duration>> Node::ping(const PeerId& peer) {
  auto rtt = co_await ping_peer(*this, peer, config_.ping_timeout);
  co_return rtt;
}

// ---- gossipsub ----

bool Node::subscribe(const std::string& topic) {
  // With gossipsub off this is false, as it is when gossipsub itself returns false; publish
  // reports the off state with an error kind of its own.
  return gossipsub_ && gossipsub_->subscribe(topic);
}

bool Node::unsubscribe(const std::string& topic) {
  return gossipsub_ && gossipsub_->unsubscribe(topic);
}

std::expected<MessageId, PublishError> Node::publish(const std::string& topic, BytesView data) {
  if (!gossipsub_) return std::unexpected(PublishError{PublishErrorKind::kOff});
  return gossipsub_->publish(topic, data);
}

void Node::add_explicit_peer(const PeerId& peer) {
  if (gossipsub_) gossipsub_->add_explicit_peer(peer);
}

void Node::remove_explicit_peer(const PeerId& peer) {
  if (gossipsub_) gossipsub_->remove_explicit_peer(peer);
}

std::vector<PeerId> Node::topic_peers(const std::string& topic) const {
  return gossipsub_ ? gossipsub_->topic_peers(topic) : std::vector<PeerId>{};
}

const GossipsubStats& Node::gossipsub_stats() const {
  // The function returns a reference, so the empty statistics need an object that outlives the
  // call.
  static const GossipsubStats kNone;
  return gossipsub_ ? gossipsub_->stats() : kNone;
}

// ---- rendezvous ----

Result<void> Node::rendezvous_register(const std::string& ns, const PeerId& point,
                                       std::optional<std::uint64_t> ttl) {
  return rendezvous_->register_at(ns, point, ttl);
}

void Node::rendezvous_discover(const std::optional<std::string>& ns, const PeerId& point,
                               std::optional<std::uint64_t> limit, const std::optional<Bytes>& cookie) {
  rendezvous_->discover(ns, point, limit, cookie);
}

// ---- shutdown ----

void Node::shutdown() {
  if (shut_down_) return;
  // Set before anything is closed, so that whatever runs as a result sees it: accept loops end,
  // new dials and listeners are refused, and an upgrade that finishes late is not registered.
  shut_down_ = true;
  for (auto& [id, listener] : listeners_) listener->close();
  listeners_.clear();
  // The entries stay until their tasks wake and remove them. Connections likewise leave the map
  // through on_connection_closed, so ConnectionClosed events can still follow.
  for (auto& [id, dial] : dials_) dial.aborted = true;
  for (auto& [id, c] : connections_) c.session->close();
  identify_->shutdown();
  if (gossipsub_) gossipsub_->shutdown();
  rendezvous_->shutdown();
  // A negotiation that completes after this finds no handler and ends without passing its stream
  // on.
  handlers_.clear();
}

}  // namespace zurera::platform::libp2p
