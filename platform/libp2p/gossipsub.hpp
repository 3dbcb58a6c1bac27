#pragma once
// Gossipsub ("/meshsub/1.1.0", "/meshsub/1.0.0") without a mesh: every
// message the node publishes is flooded to each connected peer subscribed to
// its topic; a message it receives is passed on only to its explicit peers
// that subscribe to the topic (never back to where it came from or to its
// author); the others learn of it through IHAVE gossip at the heartbeat and
// fetch it with IWANT. A GRAFT is answered with a PRUNE and a back-off.
// Messages are signed (strict): unsigned or badly signed ones are dropped.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/libp2p/events.hpp"
#include "platform/libp2p/pubsub_message.hpp"
#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p {

class Node;
struct ProtocolStream;
class YamuxStream;

struct GossipsubConfig {
  // Offered in this order; empty switches gossipsub off.
  std::vector<std::string> protocols = {"/meshsub/1.1.0", "/meshsub/1.0.0"};
  std::size_t max_transmit_size = kMaxTransmitSize;
  std::chrono::steady_clock::duration heartbeat_initial_delay = std::chrono::seconds(5);
  std::chrono::steady_clock::duration heartbeat_interval = std::chrono::seconds(10);
  // Heartbeats a message stays in the cache, and of those the most recent
  // ones that IHAVE gossip tells of.
  std::size_t history_length = 5;
  std::size_t history_gossip = 3;
  // Peers told of recent messages per topic at a heartbeat: at least
  // gossip_lazy, else gossip_factor of the candidates.
  std::size_t gossip_lazy = 6;
  double gossip_factor = 0.25;
  std::chrono::steady_clock::duration duplicate_cache_time = std::chrono::seconds(60);
  std::chrono::seconds prune_backoff{60};
  std::chrono::seconds unsubscribe_backoff{10};
  // Message ids taken from one peer's IHAVEs per heartbeat, and IHAVEs heeded.
  std::size_t max_ihave_length = 5000;
  std::size_t max_ihave_messages = 10;
  // A message asked for with IWANT is not asked for again (of anyone) for
  // this long; one that has not come by then counts as a broken promise.
  std::chrono::steady_clock::duration iwant_followup_time = std::chrono::seconds(3);
  // Times one message is sent to one peer on its IWANTs.
  std::size_t gossip_retransmission = 3;
  // Explicit peers that are not connected are dialled again this often.
  std::size_t check_explicit_peers_ticks = 300;
  // Frames queued for one peer before further ones are dropped (a slow peer).
  std::size_t max_queued_frames = 4096;
};

enum class PublishErrorKind { kInsufficientPeers, kMessageTooLarge, kDuplicate, kOff };

struct PublishError {
  PublishErrorKind kind;
  std::string describe() const;
};

// Gossipsub's message ids.
using MessageId = std::string;

// What the router dropped, for the curious.
struct GossipsubStats {
  std::size_t invalid_messages = 0;  // unsigned or badly signed
  std::size_t oversized_frames = 0;
  std::size_t malformed_rpcs = 0;
  std::size_t duplicate_messages = 0;
  std::size_t broken_promises = 0;  // asked for with IWANT and never sent
};

class Gossipsub {
 public:
  explicit Gossipsub(Node& node);
  ~Gossipsub();
  // Starts the heartbeat, which holds the node only weakly: called once the
  // node is shared (a task started from the node's constructor may run at
  // once, before anything can refer to the node).
  void start();

  bool subscribe(const std::string& topic);
  bool unsubscribe(const std::string& topic);
  std::expected<MessageId, PublishError> publish(const std::string& topic, BytesView data);
  void add_explicit_peer(const PeerId& peer);
  void remove_explicit_peer(const PeerId& peer);
  // Connected peers that told us they subscribe to the topic.
  std::vector<PeerId> topic_peers(const std::string& topic) const;
  const GossipsubStats& stats() const { return stats_; }

  void on_connection_established(ConnectionId connection, const PeerId& peer);
  void on_connection_closed(ConnectionId connection, const PeerId& peer, std::size_t remaining);
  void shutdown();

 private:
  struct PeerState;
  struct CachedMessage {
    std::string topic;
    Bytes frame;  // the message as a framed RPC of its own
  };

  const GossipsubConfig& config() const;
  void accept_stream(ProtocolStream stream);
  Task<void> read_loop(ProtocolStream stream);
  Task<void> open_outbound(PeerId peer, ConnectionId connection);
  Task<void> write_loop(PeerId peer, std::shared_ptr<PeerState> state);
  void send(const PeerId& peer, Bytes frame);
  void send_rpc(const PeerId& peer, const pb::RPC& rpc);
  // Our subscriptions, the first thing a peer hears from us on a new stream.
  void send_hello(const PeerId& peer);
  void handle_rpc(const PeerId& from, pb::RPC rpc);
  void handle_subscription(const PeerId& from, const pb::RPC::SubOpts& sub);
  void handle_message(const PeerId& from, const pb::Message& message);
  void handle_control(const PeerId& from, const pb::ControlMessage& control);
  Task<void> heartbeat_loop();
  void heartbeat();
  void emit_gossip();
  bool seen(const MessageId& id) const;
  void mark_seen(const MessageId& id);
  void cache(const MessageId& id, const pb::Message& message);
  pb::RPC subscription_rpc(const std::string& topic, bool subscribe) const;

  Node& node_;
  std::set<std::string> topics_;
  std::unordered_map<PeerId, std::shared_ptr<PeerState>> peers_;
  std::set<PeerId> explicit_peers_;
  std::uint64_t next_sequence_number_;
  // Seen message ids with when they were first seen, oldest first.
  std::unordered_set<MessageId> seen_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, MessageId>> seen_order_;
  // The message cache: messages by id, and the ids of each heartbeat window (newest first).
  std::unordered_map<MessageId, CachedMessage> cached_;
  // Message ids asked for with IWANT, until when we wait for them.
  std::unordered_map<MessageId, std::chrono::steady_clock::time_point> asked_;
  // Our peer id as message ids begin.
  std::string local_id_text_;
  std::deque<std::vector<MessageId>> windows_;
  std::size_t ticks_ = 0;
  std::shared_ptr<boost::asio::steady_timer> heartbeat_timer_;
  GossipsubStats stats_;
  bool shut_down_ = false;
};

}  // namespace zurera::platform::libp2p
