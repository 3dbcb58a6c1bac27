#include "platform/libp2p/gossipsub.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "platform/libp2p/detail/notifier.hpp"
#include "platform/libp2p/frame_reader.hpp"
#include "platform/libp2p/node.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera::platform::libp2p {

namespace {
// A length above this ends the stream instead of being read past.
constexpr std::size_t kSkipLimitFactor = 16;
// Frames written to a peer in one gathered write.
constexpr std::size_t kFramesPerWrite = 64;
}  // namespace

std::string PublishError::describe() const {
  switch (kind) {
    case PublishErrorKind::kInsufficientPeers:
      return "insufficient peers";
    case PublishErrorKind::kMessageTooLarge:
      return "message too large";
    case PublishErrorKind::kDuplicate:
      return "duplicate message";
    case PublishErrorKind::kOff:
      return "gossipsub is off";
  }
  return "publish failed";
}

struct Gossipsub::PeerState {
  explicit PeerState(const boost::asio::any_io_executor& executor) : ready(executor) {}
  std::set<std::string> topics;
  std::shared_ptr<YamuxStream> outbound;
  bool opening = false;
  bool unsupported = false;
  bool closed = false;
  std::deque<Bytes> queue;
  detail::Notifier ready;
  std::size_t ihaves_heeded = 0;
  std::size_t ids_asked = 0;
  std::unordered_map<MessageId, std::size_t> retransmissions;
  std::map<std::string, std::chrono::steady_clock::time_point> backoff;
};

Gossipsub::Gossipsub(Node& node)
    : node_(node),
      next_sequence_number_(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count())) {
  for (const auto& protocol : config().protocols)
    node_.set_stream_handler(protocol, [this](ProtocolStream stream) { accept_stream(std::move(stream)); });
  local_id_text_ = node_.local_peer_id().to_string();
  windows_.emplace_front();
}

void Gossipsub::start() {
  if (config().protocols.empty() || heartbeat_timer_) return;
  heartbeat_timer_ = std::make_shared<boost::asio::steady_timer>(node_.executor());
  runtime::spawn(node_.executor(), "gossipsub heartbeat", heartbeat_loop());
}

// Ends the writers that wait for frames (they own nothing of ours).
Gossipsub::~Gossipsub() {
  shutdown();
}

const GossipsubConfig& Gossipsub::config() const {
  return *node_.config().gossipsub;
}

// ---- topics and publishing ----

pb::RPC Gossipsub::subscription_rpc(const std::string& topic, bool subscribe) const {
  pb::RPC rpc;
  auto* sub = rpc.add_subscriptions();
  sub->set_subscribe(subscribe);
  sub->set_topicid(topic);
  return rpc;
}

void Gossipsub::send_hello(const PeerId& peer) {
  if (topics_.empty()) return;
  pb::RPC hello;
  for (const auto& topic : topics_) {
    auto* sub = hello.add_subscriptions();
    sub->set_subscribe(true);
    sub->set_topicid(topic);
  }
  send_rpc(peer, hello);
}

bool Gossipsub::subscribe(const std::string& topic) {
  if (config().protocols.empty() || !topics_.insert(topic).second) return false;
  auto rpc = subscription_rpc(topic, true);
  for (const auto& [peer, state] : peers_) send_rpc(peer, rpc);
  return true;
}

bool Gossipsub::unsubscribe(const std::string& topic) {
  if (topics_.erase(topic) == 0) return false;
  auto rpc = subscription_rpc(topic, false);
  for (const auto& [peer, state] : peers_) send_rpc(peer, rpc);
  return true;
}

std::expected<MessageId, PublishError> Gossipsub::publish(const std::string& topic, BytesView data) {
  if (config().protocols.empty() || shut_down_) return std::unexpected(PublishError{PublishErrorKind::kOff});
  std::uint64_t sequence_number = next_sequence_number_++;
  pb::Message message = sign_pubsub_message(node_.identity(), topic, data, sequence_number);
  MessageId id = local_id_text_ + std::to_string(sequence_number);
  pb::RPC rpc;
  *rpc.add_publish() = message;
  if (rpc.ByteSizeLong() > config().max_transmit_size)
    return std::unexpected(PublishError{PublishErrorKind::kMessageTooLarge});
  if (seen(id)) return std::unexpected(PublishError{PublishErrorKind::kDuplicate});
  std::vector<PeerId> recipients;
  for (const auto& [peer, state] : peers_)
    if (!state->unsupported && state->topics.contains(topic)) recipients.push_back(peer);
  if (recipients.empty()) return std::unexpected(PublishError{PublishErrorKind::kInsufficientPeers});
  mark_seen(id);
  cache(id, message);
  const Bytes& frame = cached_.at(id).frame;
  for (const auto& peer : recipients) send(peer, frame);
  return id;
}

void Gossipsub::add_explicit_peer(const PeerId& peer) {
  explicit_peers_.insert(peer);
  if (!node_.is_connected(peer)) node_.dial_known_addresses(peer);
}

void Gossipsub::remove_explicit_peer(const PeerId& peer) {
  explicit_peers_.erase(peer);
}

std::vector<PeerId> Gossipsub::topic_peers(const std::string& topic) const {
  std::vector<PeerId> out;
  for (const auto& [peer, state] : peers_)
    if (state->topics.contains(topic)) out.push_back(peer);
  return out;
}

// ---- connections and streams ----

void Gossipsub::on_connection_established(ConnectionId connection, const PeerId& peer) {
  if (config().protocols.empty() || shut_down_ || peers_.contains(peer)) return;
  auto state = std::make_shared<PeerState>(node_.executor());
  peers_[peer] = state;
  send_hello(peer);
  runtime::spawn(node_.executor(), "gossipsub outbound", open_outbound(peer, connection));
}

void Gossipsub::on_connection_closed(ConnectionId, const PeerId& peer, std::size_t remaining) {
  if (remaining > 0) return;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  it->second->closed = true;
  it->second->ready.notify_all();
  if (it->second->outbound) it->second->outbound->reset();
  peers_.erase(it);
}

void Gossipsub::shutdown() {
  shut_down_ = true;
  if (heartbeat_timer_) heartbeat_timer_->cancel();
  for (auto& [peer, state] : peers_) {
    state->closed = true;
    state->ready.notify_all();
  }
  peers_.clear();
}

Task<void> Gossipsub::open_outbound(PeerId peer, ConnectionId connection) {
  auto keep = node_.shared_from_this();
  auto it = peers_.find(peer);
  if (it == peers_.end()) co_return;
  auto state = it->second;
  state->opening = true;
  auto opened = co_await node_.open_stream(connection, config().protocols);
  state->opening = false;
  if (state->closed) {
    if (opened) opened->stream->reset();
    co_return;
  }
  if (!opened) {
    if (opened.error() == make_error_code(Errc::kUnsupportedProtocols)) {
      state->unsupported = true;
      state->queue.clear();
      node_.emit(GossipsubNotSupported{peer});
    } else {
      spdlog::debug("gossipsub: no stream to {}: {}", peer.to_string(), opened.error().message());
    }
    co_return;
  }
  state->outbound = opened->stream;
  co_await write_loop(peer, state);
}

Task<void> Gossipsub::write_loop(PeerId peer, std::shared_ptr<PeerState> state) {
  std::vector<Bytes> batch;
  std::vector<boost::asio::const_buffer> buffers;
  while (!state->closed) {
    if (state->queue.empty()) {
      co_await state->ready.wait();
      continue;
    }
    batch.clear();
    buffers.clear();
    while (!state->queue.empty() && batch.size() < kFramesPerWrite) {
      batch.push_back(std::move(state->queue.front()));
      state->queue.pop_front();
    }
    for (const auto& frame : batch) buffers.emplace_back(frame.data(), frame.size());
    auto stream = state->outbound;
    auto written = co_await stream->write_buffers(buffers);
    if (!written) {
      spdlog::debug("gossipsub: writing to {} failed: {}", peer.to_string(), written.error().message());
      state->outbound.reset();
      state->queue.clear();
      // A connection may remain (the stream's one closed): start over on it.
      if (!state->closed && node_.is_connected(peer)) {
        if (const auto* connection = node_.connection_of(peer)) {
          send_hello(peer);
          runtime::spawn(node_.executor(), "gossipsub outbound", open_outbound(peer, connection->id));
        }
      }
      co_return;
    }
  }
}

void Gossipsub::send(const PeerId& peer, Bytes frame) {
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second->unsupported || it->second->closed) return;
  auto& state = *it->second;
  if (state.queue.size() >= config().max_queued_frames) {
    spdlog::debug("gossipsub: {} is slow, frame dropped", peer.to_string());
    return;
  }
  state.queue.push_back(std::move(frame));
  state.ready.notify_all();
}

void Gossipsub::send_rpc(const PeerId& peer, const pb::RPC& rpc) {
  send(peer, frame_rpc(rpc));
}

void Gossipsub::accept_stream(ProtocolStream stream) {
  runtime::spawn(node_.executor(), "gossipsub inbound", read_loop(std::move(stream)));
}

Task<void> Gossipsub::read_loop(ProtocolStream opened) {
  auto keep = node_.shared_from_this();
  auto stream = opened.stream;
  FrameReader reader(*stream, config().max_transmit_size, config().max_transmit_size * kSkipLimitFactor);
  while (!shut_down_) {
    auto frame = co_await reader.next();
    if (!frame) break;
    if (!*frame) {
      ++stats_.oversized_frames;
      spdlog::debug("gossipsub: an RPC over {} bytes from {} dropped", config().max_transmit_size,
                    opened.peer.to_string());
      continue;
    }
    auto rpc = decode_rpc(**frame);
    if (!rpc) {
      ++stats_.malformed_rpcs;
      continue;
    }
    handle_rpc(opened.peer, std::move(*rpc));
  }
  stream->reset();
}

// ---- incoming RPCs ----

void Gossipsub::handle_rpc(const PeerId& from, pb::RPC rpc) {
  if (!peers_.contains(from)) return;
  for (const auto& sub : rpc.subscriptions()) handle_subscription(from, sub);
  for (const auto& message : rpc.publish()) handle_message(from, message);
  if (rpc.has_control()) handle_control(from, rpc.control());
}

void Gossipsub::handle_subscription(const PeerId& from, const pb::RPC::SubOpts& sub) {
  auto it = peers_.find(from);
  if (it == peers_.end() || !sub.has_topicid()) return;
  auto& topics = it->second->topics;
  if (sub.subscribe()) {
    if (topics.insert(sub.topicid()).second) node_.emit(GossipsubSubscribed{from, sub.topicid()});
  } else if (topics.erase(sub.topicid()) > 0) {
    node_.emit(GossipsubUnsubscribed{from, sub.topicid()});
  }
}

void Gossipsub::handle_message(const PeerId& from, const pb::Message& message) {
  if (!topics_.contains(message.topic())) return;
  auto verified = verify_pubsub_message(message);
  if (!verified) {
    ++stats_.invalid_messages;
    spdlog::debug("gossipsub: message from {} dropped: {}", from.to_string(), verified.error());
    return;
  }
  MessageId id = pubsub_message_id(verified->source, verified->sequence_number);
  if (verified->source == node_.local_peer_id()) return;  // our own, back again
  if (seen(id)) {
    ++stats_.duplicate_messages;
    return;
  }
  mark_seen(id);
  asked_.erase(id);
  cache(id, message);
  PeerId author = verified->source;
  node_.emit(GossipsubMessage{from, id, std::move(*verified)});
  const Bytes& frame = cached_.at(id).frame;
  for (const auto& peer : explicit_peers_) {
    if (peer == from || peer == author) continue;
    auto it = peers_.find(peer);
    if (it != peers_.end() && it->second->topics.contains(message.topic())) send(peer, frame);
  }
}

void Gossipsub::handle_control(const PeerId& from, const pb::ControlMessage& control) {
  auto it = peers_.find(from);
  if (it == peers_.end()) return;
  auto state = it->second;
  pb::RPC reply;
  auto* answer = reply.mutable_control();

  if (control.ihave_size() > 0 && state->ihaves_heeded < config().max_ihave_messages) {
    ++state->ihaves_heeded;
    std::unordered_set<std::string> asking;
    auto until = std::chrono::steady_clock::now() + config().iwant_followup_time;
    for (const auto& ihave : control.ihave()) {
      if (!topics_.contains(ihave.topicid())) continue;
      for (const auto& id : ihave.messageids()) {
        if (state->ids_asked >= config().max_ihave_length) break;
        if (seen(id) || asked_.contains(id) || !asking.insert(id).second) continue;
        ++state->ids_asked;
      }
    }
    for (const auto& id : asking) asked_.emplace(id, until);
    if (!asking.empty()) {
      auto* iwant = answer->add_iwant();
      for (const auto& id : asking) iwant->add_messageids(id);
    }
  }

  for (const auto& iwant : control.iwant())
    for (const auto& id : iwant.messageids()) {
      auto cached = cached_.find(id);
      if (cached == cached_.end()) continue;
      if (++state->retransmissions[id] > config().gossip_retransmission) continue;
      send(from, cached->second.frame);
    }

  // No mesh is kept: every GRAFT is refused with a back-off (and no peers).
  auto now = std::chrono::steady_clock::now();
  for (const auto& graft : control.graft()) {
    auto* prune = answer->add_prune();
    prune->set_topicid(graft.topicid());
    prune->set_backoff(static_cast<std::uint64_t>(config().prune_backoff.count()));
    state->backoff[graft.topicid()] = now + config().prune_backoff;
  }
  for (const auto& prune : control.prune()) {
    auto backoff = prune.has_backoff() ? std::chrono::seconds(prune.backoff()) : config().prune_backoff;
    state->backoff[prune.topicid()] = now + backoff;
  }

  if (answer->iwant_size() > 0 || answer->prune_size() > 0) send_rpc(from, reply);
}

// ---- caches ----

bool Gossipsub::seen(const MessageId& id) const {
  return seen_.contains(id);
}

void Gossipsub::mark_seen(const MessageId& id) {
  if (seen_.insert(id).second) seen_order_.emplace_back(std::chrono::steady_clock::now(), id);
}

void Gossipsub::cache(const MessageId& id, const pb::Message& message) {
  pb::RPC rpc;
  *rpc.add_publish() = message;
  cached_.insert_or_assign(id, CachedMessage{message.topic(), frame_rpc(rpc)});
  windows_.front().push_back(id);
}

// ---- heartbeat ----

Task<void> Gossipsub::heartbeat_loop() {
  auto timer = heartbeat_timer_;
  std::weak_ptr<Node> weak = node_.weak_from_this();
  timer->expires_after(config().heartbeat_initial_delay);
  for (;;) {
    auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto node = weak.lock();
    if (ec || !node || shut_down_) co_return;
    heartbeat();
    timer->expires_after(config().heartbeat_interval);
  }
}

void Gossipsub::heartbeat() {
  ++ticks_;
  auto now = std::chrono::steady_clock::now();
  while (!seen_order_.empty() && now - seen_order_.front().first > config().duplicate_cache_time) {
    seen_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
  auto overdue = std::erase_if(asked_, [now](const auto& entry) { return entry.second <= now; });
  stats_.broken_promises += static_cast<std::size_t>(overdue);
  for (auto& [peer, state] : peers_) {
    state->ihaves_heeded = 0;
    state->ids_asked = 0;
    std::erase_if(state->backoff, [now](const auto& entry) { return entry.second <= now; });
  }
  emit_gossip();
  // Shift the message cache by one window.
  windows_.emplace_front();
  while (windows_.size() > config().history_length) {
    for (const auto& id : windows_.back()) {
      cached_.erase(id);
      for (auto& [peer, state] : peers_) state->retransmissions.erase(id);
    }
    windows_.pop_back();
  }
  if (config().check_explicit_peers_ticks > 0 && ticks_ % config().check_explicit_peers_ticks == 0)
    for (const auto& peer : explicit_peers_)
      if (!node_.is_connected(peer)) node_.dial_known_addresses(peer);
}

void Gossipsub::emit_gossip() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (const auto& topic : topics_) {
    std::vector<std::string> ids;
    for (std::size_t w = 0; w < std::min(config().history_gossip, windows_.size()); ++w)
      for (const auto& id : windows_[w])
        if (auto it = cached_.find(id); it != cached_.end() && it->second.topic == topic) ids.push_back(id);
    if (ids.empty()) continue;
    if (ids.size() > config().max_ihave_length) {
      std::shuffle(ids.begin(), ids.end(), random);
      ids.resize(config().max_ihave_length);
    }
    std::vector<PeerId> candidates;
    for (const auto& [peer, state] : peers_)
      if (!state->unsupported && state->topics.contains(topic) && !explicit_peers_.contains(peer))
        candidates.push_back(peer);
    std::shuffle(candidates.begin(), candidates.end(), random);
    auto wanted =
        std::max(config().gossip_lazy,
                 static_cast<std::size_t>(config().gossip_factor * static_cast<double>(candidates.size())));
    if (candidates.size() > wanted)
      candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(wanted), candidates.end());
    pb::RPC rpc;
    auto* ihave = rpc.mutable_control()->add_ihave();
    ihave->set_topicid(topic);
    for (const auto& id : ids) ihave->add_messageids(id);
    for (const auto& peer : candidates) send_rpc(peer, rpc);
  }
}

}  // namespace zurera::platform::libp2p
