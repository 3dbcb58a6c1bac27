#pragma once
// A libp2p node: TCP with multistream-select, Noise and Yamux, the identify
// protocol and request-response, behind a small API. A node lives on one
// executor (a strand): every call is made from it, and its events are taken
// one at a time with next_event().
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/crypto/x25519.hpp"
#include "platform/libp2p/detail/notifier.hpp"
#include "platform/libp2p/detail/recent_addresses.hpp"
#include "platform/libp2p/detail/sparse_log.hpp"
#include "platform/libp2p/detail/timed_addresses.hpp"
#include "platform/libp2p/events.hpp"
#include "platform/libp2p/gossipsub.hpp"
#include "platform/libp2p/identity.hpp"
#include "platform/libp2p/inbound_limits.hpp"
#include "platform/libp2p/multistream.hpp"
#include "platform/libp2p/request_response_codec.hpp"
#include "platform/libp2p/tcp_transport.hpp"
#include "platform/libp2p/upgrade.hpp"
#include "platform/libp2p/yamux_session.hpp"

namespace zurera::platform::libp2p {

inline constexpr std::string_view kDefaultAgentVersion = "native-libp2p/0.1.0";
// Peers whose identify listen addresses are kept for dialling them later.
inline constexpr std::size_t kIdentifiedAddressCache = 100;
// Remote addresses remembered as ones members connected from, as having
// stalled a set-up, and with their set-ups broken off.
inline constexpr std::size_t kRememberedAddresses = 1024;
// The lines about inbound set-ups that gave their place to a newcomer, and
// those about addresses that stalled a set-up, go out at most once in this
// time each (with the number since the last line).
inline constexpr std::chrono::steady_clock::duration kInboundLogInterval = std::chrono::seconds(10);

struct RequestResponseConfig {
  // Offered in this order when dialling; empty switches request-response off.
  std::vector<std::string> protocols;
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(600);
  // Exchanges in flight per connection, both directions together.
  std::size_t max_concurrent_streams = 100;
  RequestResponseCodec codec = line_codec();
  // What peers the application has not admitted (Node::admit_peer) may make
  // the node hold in requests, while they are read and until they are
  // answered: the inbound exchanges of one connection together, and those of
  // every such connection together. A request that would go past either is
  // refused as it arrives (its stream reset, counted in refused_requests(),
  // no event). A request the codec refuses as invalid (a line past its limit)
  // from such a peer also closes its connection. Admitted peers answer to the
  // codec's limits and max_concurrent_streams alone.
  std::size_t unadmitted_bytes_per_connection = kMaxLineMessage;
  std::size_t unadmitted_bytes_total = 4 * kMaxLineMessage;
};

struct NodeConfig {
  std::string protocol_version = "ipfs/0.1.0";
  std::string agent_version = std::string(kDefaultAgentVersion);
  // TCP connect (or accept) plus Noise and Yamux, each direction.
  std::chrono::steady_clock::duration upgrade_timeout = std::chrono::seconds(10);
  // Protocol negotiation on a new stream.
  std::chrono::steady_clock::duration negotiation_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration identify_interval = std::chrono::seconds(300);
  std::chrono::steady_clock::duration identify_timeout = std::chrono::seconds(30);
  int listen_backlog = kDefaultListenBacklog;
  InboundLimits inbound;
  YamuxConfig yamux;
  RequestResponseConfig request_response;
  // Pings (/ipfs/ping/1.0.0): answered when on; an asked ping fails after the time-out.
  bool answer_pings = true;
  std::chrono::steady_clock::duration ping_timeout = std::chrono::seconds(20);
  // None keeps gossipsub off.
  std::optional<GossipsubConfig> gossipsub;
  // Events waiting to be taken beyond which gossip messages are dropped
  // (connection and request events are always kept: the caller's books
  // depend on them).
  std::size_t max_queued_events = 4096;
};

// A stream with its agreed protocol, opened by either side.
struct ProtocolStream {
  std::shared_ptr<YamuxStream> stream;
  PeerId peer;
  ConnectionId connection;
  std::string protocol;
};

class Identify;
class RequestResponse;
class RendezvousClient;

class Node : public std::enable_shared_from_this<Node> {
 public:
  using StreamHandler = std::function<void(ProtocolStream)>;

  static std::shared_ptr<Node> create(boost::asio::any_io_executor executor, Keypair identity,
                                      NodeConfig config = {});
  ~Node();

  const PeerId& local_peer_id() const { return local_peer_id_; }
  const Keypair& identity() const { return identity_; }
  const NodeConfig& config() const { return config_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Listens on an /ip4/../tcp/.. address; a NewListenAddr event follows for
  // every address it can be reached on.
  IoResult<ListenerId> listen(const Multiaddr& address);
  // Dials /ip4 or /dns4 + /tcp, with /p2p/ when the peer is known (then a
  // different peer is refused). The outcome arrives as ConnectionEstablished
  // or OutgoingConnectionError.
  IoResult<ConnectionId> dial(const Multiaddr& address);
  // Addresses to dial a peer on when a request is sent to it unconnected
  // (besides the listen addresses the peer reported through identify).
  void add_peer_address(const PeerId& peer, const Multiaddr& address);
  bool is_connected(const PeerId& peer) const;
  // Whether a dial that names the peer has not ended yet.
  bool dial_under_way(const PeerId& peer) const;
  std::vector<PeerId> connected_peers() const;
  // Closes every connection to the peer and gives up dials to it.
  void disconnect(const PeerId& peer);
  // The application vouches for the peer (it has proved who it is): its
  // requests are no longer held to the budgets of unadmitted peers. Holds
  // until the peer's last connection closes (or a dial to it fails while it
  // has none). The remote IP addresses of its connections, and of those that
  // come up while it is admitted, are remembered as members' (a completed
  // handshake alone proves nothing: any identity completes one): they may
  // take the places in set-up kept beyond the shared ones, and what their
  // set-ups did before (stalls, break-offs) no longer counts against them.
  void admit_peer(const PeerId& peer);
  bool is_admitted(const PeerId& peer) const { return admitted_.contains(peer); }
  // Inbound connections closed at once because a cap was reached, so far.
  std::size_t refused_inbound() const { return refused_inbound_; }
  // Bytes of requests from unadmitted peers the node holds now.
  std::size_t unadmitted_request_bytes() const;
  // Requests of unadmitted peers refused for going past those bounds, so far
  // (they raise no event each).
  std::size_t refused_requests() const { return refused_requests_; }
  // Addresses identify reports as ours.
  void add_external_address(const Multiaddr& address);
  const std::vector<Multiaddr>& external_addresses() const { return external_addresses_; }

  // Request-response (the protocols of the config). A request to a peer that
  // is not connected dials its known addresses first; without any, it fails
  // with kDialFailure.
  OutboundRequestId send_request(const PeerId& peer, Bytes request);
  // Fails (and drops the response) when the channel is no longer open.
  Result<void> send_response(ResponseChannel channel, Bytes response);
  // Gives an outbound request up: its stream is reset, so that the remote
  // hears of it, and no event follows for it. False when it had ended
  // already: its event is on its way.
  bool cancel_request(OutboundRequestId id);
  // Refuses an inbound request without a response: its stream is reset at
  // once, and no event follows for it.
  void refuse_request(ResponseChannel channel);

  // One libp2p ping to a connected peer: its round-trip time, or an error
  // (Errc::kTimeout after the config's ping_timeout).
  Task<IoResult<std::chrono::steady_clock::duration>> ping(const PeerId& peer);

  // Gossipsub (off unless the config has it). publish reports
  // kInsufficientPeers when no connected peer subscribes to the topic.
  bool subscribe(const std::string& topic);
  bool unsubscribe(const std::string& topic);
  std::expected<MessageId, PublishError> publish(const std::string& topic, BytesView data);
  // Peers every received message of their topics is passed on to; dialled
  // again now and then while not connected.
  void add_explicit_peer(const PeerId& peer);
  void remove_explicit_peer(const PeerId& peer);
  std::vector<PeerId> topic_peers(const std::string& topic) const;
  const GossipsubStats& gossipsub_stats() const;

  // Rendezvous client: register our external addresses under a namespace at
  // a connected rendezvous point (refused at once without any), and discover
  // a namespace's registrations there.
  Result<void> rendezvous_register(const std::string& ns, const PeerId& point,
                                   std::optional<std::uint64_t> ttl = std::nullopt);
  void rendezvous_discover(const std::optional<std::string>& ns, const PeerId& point,
                           std::optional<std::uint64_t> limit = std::nullopt,
                           const std::optional<Bytes>& cookie = std::nullopt);

  // Streams of other protocols.
  void set_stream_handler(const std::string& protocol, StreamHandler handler);
  std::vector<std::string> supported_protocols() const;
  Task<IoResult<ProtocolStream>> open_stream(const PeerId& peer, std::vector<std::string> protocols);
  Task<IoResult<ProtocolStream>> open_stream(ConnectionId connection, std::vector<std::string> protocols);

  // The next event (waits for one).
  Task<NodeEvent> next_event();
  std::optional<NodeEvent> poll_event();
  // `ring` is called (on the node's executor) after every event queued from
  // now on, for a reader that polls instead of waiting in next_event(). One
  // listener; a new one replaces the last.
  void on_event_queued(std::function<void()> ring) { event_queued_ = std::move(ring); }
  // Gossip messages dropped because the event queue was full.
  std::size_t dropped_events() const { return dropped_events_; }

  // Stops listening, closes every connection and ends the node's tasks.
  void shutdown();

 private:
  friend class Identify;
  friend class RequestResponse;
  friend class Gossipsub;
  friend class RendezvousClient;

  struct Connection {
    ConnectionId id;
    PeerId peer;
    Multiaddr endpoint;
    bool outbound;
    std::shared_ptr<YamuxSession> session;
    std::string inbound_address;  // the remote IP an inbound connection counts against; empty when outbound
    std::vector<std::string> listed_protocols;  // what the remote's identify listed on it
  };
  // Inbound connections of one remote IP address.
  struct AddressCounts {
    std::size_t connections = 0;  // in set-up and open
    std::size_t pending = 0;      // in set-up
  };
  // An inbound connection in its set-up. Its end is the set-up's time-out,
  // brought forward when a newcomer takes its place.
  using SetUpId = std::uint64_t;
  struct InboundSetUp {
    std::string address;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<boost::asio::steady_timer> end;
    // When its remote last moved its handshake on by a whole message (a
    // multistream line, a Noise message), or else when it was accepted:
    // bytes that make no message are no progress.
    std::chrono::steady_clock::time_point progressed;
  };
  // Inbound connections in set-up and open, in all and by remote IP address.
  struct InboundCounts {
    std::size_t pending = 0;
    std::size_t open = 0;
    std::unordered_map<std::string, AddressCounts> by_address;
  };
  struct PendingDial {
    std::optional<PeerId> peer;
    bool aborted = false;
  };

  Node(boost::asio::any_io_executor executor, Keypair identity, NodeConfig config);
  void emit(NodeEvent event);
  Task<void> accept_loop(ListenerId id, std::shared_ptr<TcpListener> listener);
  // Counts an accepted connection from `address` in set-up, in a free place
  // or in that of a stalled set-up, or names the cap it would pass.
  std::expected<SetUpId, std::string_view> take_inbound_place(const std::string& address);
  // Ends a stalled set-up, if there is one, for a new connection from
  // `newcomer`, whatever the set-up's address did before: of those whose
  // remote has moved its handshake on evict_after ago or longer, or whose
  // address is marked as stalling (marked_stalling), the one that moved on
  // least recently; or else the oldest under way for step_timeout or longer.
  // A newcomer from an address no member connected from takes a member's
  // address's set-up only while such newcomers hold fewer than max_pending
  // places: the kept places stay members'. The ended set-up's address is not
  // marked: it may come back at once. An address takes another's place at
  // most once in the upgrade time-out.
  bool evict_stalled_set_up(const std::string& newcomer);
  // A line at most every kInboundLogInterval for set-ups that gave way because
  // their addresses break set-ups off, and one for the others.
  void log_gave_way(const InboundSetUp& evicted, const std::string& newcomer,
                    std::chrono::steady_clock::time_point now);
  // The set-up's remote completed a message of its handshake.
  void note_progress(SetUpId id);
  // A set-up ended; a connection that came of it keeps its place by the
  // address until it closes (release_inbound_address). Nothing for one that
  // gave its place to a newcomer already. One that came to nothing after
  // evict_after or longer (it ran out its deadline, or its remote broke it
  // off) marks its address as stalled; one that came to nothing sooner is
  // counted as broken off.
  void end_inbound_set_up(SetUpId id, bool connected);
  void give_back_set_up_place(const InboundSetUp& set_up, bool connected);
  void mark_stalled(const std::string& address, std::chrono::steady_clock::duration lasted);
  // Whether `address` stalled a set-up, or breaks its set-ups off, since a
  // member last connected from it: it takes no other's place, and its
  // set-ups give theirs to anyone not so marked.
  bool marked_stalling(const std::string& address) const;
  // Whether break_offs_to_mark set-ups from `address` ended without a
  // connection within evict_after since a member last connected from it.
  bool breaks_off(const std::string& address) const;
  void release_inbound_address(const std::string& address);
  // A peer the application admitted is connected from `address`.
  void remember_member_address(const std::string& address);
  // The remote IP address a connection comes from: the one it counts against
  // when inbound, the one dialled when outbound.
  std::string remote_ip_of(const Connection& connection) const;
  Task<void> inbound_upgrade(std::unique_ptr<TcpStream> tcp, std::string address, SetUpId id,
                             std::shared_ptr<boost::asio::steady_timer> end, HandshakeProgress progress);
  Task<void> dial_task(ConnectionId id, std::vector<Multiaddr> addresses, std::optional<PeerId> expected);
  void dial_known_addresses(const PeerId& peer);
  void remember_identified_addresses(const PeerId& peer, const std::vector<Multiaddr>& addresses);
  void remember_listed_protocols(ConnectionId id, std::vector<std::string> protocols);
  // The first of `ours` that the remote listed on the connection, if any.
  std::optional<std::string> listed_protocol(ConnectionId id, std::span<const std::string> ours) const;
  // A stream of a protocol the remote listed, selected without a round trip
  // (LazySelectStream), and the stream under it.
  IoResult<std::pair<std::shared_ptr<LazySelectStream>, std::shared_ptr<YamuxStream>>> open_lazy_stream(
      ConnectionId id, std::string protocol);
  std::vector<Multiaddr> known_addresses(const PeerId& peer) const;
  void on_connection(ConnectionId id, UpgradedConnection upgraded, bool outbound,
                     std::string inbound_address = {});
  // Forgets the peer's admission once it has no connection and no dial.
  void forget_admission_if_gone(const PeerId& peer);
  void on_inbound_stream(ConnectionId id, std::shared_ptr<YamuxStream> stream);
  void on_connection_closed(ConnectionId id, error_code reason);
  void close_connection(ConnectionId id);
  void on_dial_failed(ConnectionId id, const std::optional<PeerId>& peer, const std::string& error);
  const Connection* connection_of(const PeerId& peer) const;
  std::size_t count_connections(const PeerId& peer) const;

  boost::asio::any_io_executor executor_;
  Keypair identity_;
  PeerId local_peer_id_;
  NodeConfig config_;
  crypto::X25519KeyPair noise_static_;

  std::map<ListenerId, std::shared_ptr<TcpListener>> listeners_;
  std::map<ConnectionId, Connection> connections_;
  std::map<ConnectionId, PendingDial> dials_;
  std::unordered_map<PeerId, std::vector<Multiaddr>> peer_addresses_;
  // Listen addresses that identified peers reported, for the most recent peers.
  std::unordered_map<PeerId, std::vector<Multiaddr>> identified_addresses_;
  std::deque<PeerId> identified_order_;
  std::vector<Multiaddr> external_addresses_;
  std::map<std::string, StreamHandler> handlers_;
  InboundCounts inbound_;
  // Inbound set-ups under way, the oldest first.
  std::map<SetUpId, InboundSetUp> set_ups_;
  SetUpId next_set_up_ = 1;
  // Remote IP addresses that peers the application admitted connected from
  // (the most recent kRememberedAddresses), which may take its kept set-up
  // places.
  detail::RecentAddresses member_addresses_{kRememberedAddresses};
  // Remote IP addresses whose set-up lasted evict_after or longer and came to
  // nothing of their own making (not by giving way to a newcomer) since a
  // member last connected from them: they take no other's place, and their
  // set-ups give theirs to anyone not marked.
  detail::RecentAddresses stalled_{kRememberedAddresses};
  // Remote IP addresses with the number of their set-ups that ended without a
  // connection within evict_after, of their own making (not by giving way),
  // since a member last connected from them.
  detail::RecentAddresses broken_off_{kRememberedAddresses};
  // Remote IP addresses whose connection took the place of another's set-up
  // within the upgrade time-out.
  detail::TimedAddresses took_place_;
  detail::SparseLog gave_way_log_{kInboundLogInterval};
  detail::SparseLog stalled_log_{kInboundLogInterval};
  detail::SparseLog broke_off_log_{kInboundLogInterval};
  std::size_t refused_inbound_ = 0;
  std::size_t refused_requests_ = 0;
  std::unordered_set<PeerId> admitted_;
  ConnectionId next_connection_ = 1;
  ListenerId next_listener_ = 1;
  bool shut_down_ = false;

  std::deque<NodeEvent> events_;
  detail::Notifier event_ready_;
  std::function<void()> event_queued_;

  std::unique_ptr<Identify> identify_;
  std::unique_ptr<RequestResponse> request_response_;
  std::unique_ptr<Gossipsub> gossipsub_;
  std::unique_ptr<RendezvousClient> rendezvous_;
  std::size_t dropped_events_ = 0;
};

}  // namespace zurera::platform::libp2p
