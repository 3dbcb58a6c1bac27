#include "platform/libp2p/request_response.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <optional>
#include <utility>

#include "platform/libp2p/detail/deadline.hpp"
#include "platform/libp2p/node.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera::platform::libp2p {

// ---- descriptions ----

std::string OutboundFailure::describe() const {
  switch (kind) {
    case OutboundFailureKind::kDialFailure:
      return "failed to dial the peer" + (detail.empty() ? "" : ": " + detail);
    case OutboundFailureKind::kTimeout:
      return "timed out waiting for the response";
    case OutboundFailureKind::kConnectionClosed:
      return "connection closed before the response arrived";
    case OutboundFailureKind::kUnsupportedProtocols:
      return "the peer supports none of the request protocols";
    case OutboundFailureKind::kIo:
      return "I/O error on the outbound stream: " + detail;
  }
  return detail;
}

std::string InboundFailure::describe() const {
  switch (kind) {
    case InboundFailureKind::kTimeout:
      return "timed out receiving the request or sending the response";
    case InboundFailureKind::kConnectionClosed:
      return "connection closed before the response was sent";
    case InboundFailureKind::kUnsupportedProtocols:
      return "the peer asked for none of our request protocols";
    case InboundFailureKind::kResponseOmission:
      return "the request was dropped without a response";
    case InboundFailureKind::kIo:
      return "I/O error on the inbound stream: " + detail;
  }
  return detail;
}

// ---- response channel ----

namespace detail {

void PendingResponse::settle(State next) {
  if (state != State::kWaiting) return;
  state = next;
  ready.notify_all();
  if (next != State::kAbandoned) {
    abandoned = nullptr;
    return;
  }
  if (auto handler = std::exchange(abandoned, nullptr)) boost::asio::post(executor, std::move(handler));
}

}  // namespace detail

ResponseChannel::ResponseChannel(std::shared_ptr<detail::PendingResponse> pending)
    : pending_(std::move(pending)) {}

ResponseChannel& ResponseChannel::operator=(ResponseChannel&& other) noexcept {
  if (this != &other) {
    if (pending_) pending_->settle(detail::PendingResponse::State::kDropped);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

ResponseChannel::~ResponseChannel() {
  if (pending_) pending_->settle(detail::PendingResponse::State::kDropped);
}

bool ResponseChannel::is_open() const {
  return pending_ && pending_->state == detail::PendingResponse::State::kWaiting;
}

void ResponseChannel::on_abandoned(std::function<void()> handler) {
  if (!pending_ || !handler) return;
  using State = detail::PendingResponse::State;
  if (pending_->state == State::kAbandoned) {
    boost::asio::post(pending_->executor, std::move(handler));
  } else if (pending_->state == State::kWaiting) {
    pending_->abandoned = std::move(handler);
  }
}

// ---- behaviour ----

namespace {

// Keeps the count of exchanges in flight on a connection for as long as one runs.
class ActiveSlot {
 public:
  ActiveSlot(std::unordered_map<ConnectionId, std::size_t>& active, ConnectionId connection)
      : active_(active), connection_(connection) {
    ++active_[connection_];
  }
  ~ActiveSlot() {
    if (--active_[connection_] == 0) active_.erase(connection_);
  }
  ActiveSlot(const ActiveSlot&) = delete;
  ActiveSlot& operator=(const ActiveSlot&) = delete;

 private:
  std::unordered_map<ConnectionId, std::size_t>& active_;
  ConnectionId connection_;
};

using PendingResponses = std::multimap<ConnectionId, std::weak_ptr<detail::PendingResponse>>;

// Takes an inbound exchange's entry out of the pending responses of its
// connection once the exchange is over (unless the connection's close took it first).
class PendingEntry {
 public:
  PendingEntry(PendingResponses& pending, ConnectionId connection, const detail::PendingResponse& response)
      : pending_(pending), connection_(connection), response_(response) {}
  ~PendingEntry() {
    auto [begin, end] = pending_.equal_range(connection_);
    for (auto it = begin; it != end; ++it)
      if (it->second.lock().get() == &response_) {
        pending_.erase(it);
        return;
      }
  }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;

 private:
  PendingResponses& pending_;
  ConnectionId connection_;
  const detail::PendingResponse& response_;
};

}  // namespace

// The stream of an inbound exchange as the request codec reads it: what a
// peer the application has not admitted sends is held against the budgets
// until the exchange ends, and a read that goes past them fails
// (Errc::kOverBudget), so the request is refused as it arrives.
class RequestResponse::HeldRequest final : public Stream {
 public:
  HeldRequest(RequestResponse& owner, Stream& inner, PeerId peer, ConnectionId connection)
      : owner_(owner), inner_(inner), peer_(std::move(peer)), connection_(connection) {}
  ~HeldRequest() override { release(); }
  // The request has been answered (or dropped): its bytes are no longer held.
  void release() {
    owner_.release(connection_, held_);
    held_ = 0;
  }
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (owner_.node_.is_admitted(peer_)) co_return co_await inner_.read_some(buffer);
    const std::size_t room = owner_.unadmitted_room(connection_);
    if (room == 0) co_return io_fail(Errc::kOverBudget);
    auto n = co_await inner_.read_some(buffer.first(std::min(buffer.size(), room)));
    if (!n) co_return n;
    held_ += *n;
    // Other reads may have taken the room meanwhile.
    if (!owner_.hold(connection_, *n)) co_return io_fail(Errc::kOverBudget);
    co_return n;
  }
  Task<IoResult<void>> write_buffers(std::span<const boost::asio::const_buffer> buffers) override {
    return inner_.write_buffers(buffers);
  }
  Task<IoResult<void>> close_write() override { return inner_.close_write(); }
  void reset() override { inner_.reset(); }

 private:
  RequestResponse& owner_;
  Stream& inner_;
  PeerId peer_;
  ConnectionId connection_;
  std::size_t held_ = 0;
};

bool RequestResponse::hold(ConnectionId connection, std::size_t bytes) {
  std::size_t& held = unadmitted_held_[connection];
  held += bytes;
  unadmitted_total_ += bytes;
  return held <= config().unadmitted_bytes_per_connection &&
         unadmitted_total_ <= config().unadmitted_bytes_total;
}

void RequestResponse::release(ConnectionId connection, std::size_t bytes) {
  if (bytes == 0) return;
  unadmitted_total_ -= bytes;
  auto it = unadmitted_held_.find(connection);
  if (it != unadmitted_held_.end() && (it->second -= bytes) == 0) unadmitted_held_.erase(it);
}

std::size_t RequestResponse::unadmitted_room(ConnectionId connection) const {
  const auto it = unadmitted_held_.find(connection);
  const std::size_t held = it == unadmitted_held_.end() ? 0 : it->second;
  const std::size_t per_connection = config().unadmitted_bytes_per_connection;
  const std::size_t total = config().unadmitted_bytes_total;
  if (held >= per_connection || unadmitted_total_ >= total) return 0;
  return std::min(per_connection - held, total - unadmitted_total_);
}

RequestResponse::RequestResponse(Node& node) : node_(node) {
  for (const auto& protocol : config().protocols)
    node_.set_stream_handler(protocol, [this](ProtocolStream stream) {
      runtime::spawn(node_.executor(), "request-response inbound", inbound(std::move(stream)));
    });
}

const RequestResponseConfig& RequestResponse::config() const {
  return node_.config().request_response;
}

bool RequestResponse::at_capacity(ConnectionId connection) const {
  auto it = active_.find(connection);
  return it != active_.end() && it->second >= config().max_concurrent_streams;
}

std::size_t RequestResponse::outbound_share() const {
  return std::max<std::size_t>(1, config().max_concurrent_streams / 2);
}

void RequestResponse::ask_for_place(ConnectionId connection,
                                    const std::shared_ptr<detail::PlaceWaiter>& waiter) {
  auto& places = outbound_places_[connection];
  if (places.waiting.empty() && places.in_flight < outbound_share()) {
    ++places.in_flight;
    waiter->granted = true;
    return;
  }
  places.waiting.push_back(waiter);
}

void RequestResponse::release_place(ConnectionId connection) {
  auto it = outbound_places_.find(connection);
  if (it == outbound_places_.end()) return;
  auto& places = it->second;
  --places.in_flight;
  while (!places.waiting.empty()) {
    auto next = std::move(places.waiting.front());
    places.waiting.pop_front();
    if (next->given_up) continue;  // timed out while it waited
    ++places.in_flight;
    next->granted = true;
    next->ready.notify_all();
    return;
  }
  if (places.in_flight == 0) outbound_places_.erase(it);
}

bool RequestResponse::connection_gone(ConnectionId connection) const {
  auto it = node_.connections_.find(connection);
  return it == node_.connections_.end() || it->second.session->is_closed();
}

bool RequestResponse::connection_leaving(ConnectionId connection) const {
  auto it = node_.connections_.find(connection);
  return it == node_.connections_.end() || it->second.session->is_going_away();
}

OutboundRequestId RequestResponse::send_request(const PeerId& peer, Bytes request) {
  OutboundRequestId id = next_outbound_++;
  if (const auto* connection = node_.connection_of(peer)) {
    runtime::spawn(node_.executor(), "request-response outbound",
                   outbound(id, peer, connection->id, std::move(request)));
  } else {
    waiting_for_connection_[peer].emplace_back(id, std::move(request));
    node_.dial_known_addresses(peer);
  }
  return id;
}

void RequestResponse::on_connection_established(ConnectionId connection, const PeerId& peer) {
  auto it = waiting_for_connection_.find(peer);
  if (it == waiting_for_connection_.end()) return;
  auto waiting = std::move(it->second);
  waiting_for_connection_.erase(it);
  for (auto& [id, request] : waiting)
    runtime::spawn(node_.executor(), "request-response outbound",
                   outbound(id, peer, connection, std::move(request)));
}

void RequestResponse::on_dial_failure(const PeerId& peer, const std::string& error) {
  auto it = waiting_for_connection_.find(peer);
  if (it == waiting_for_connection_.end()) return;
  auto waiting = std::move(it->second);
  waiting_for_connection_.erase(it);
  for (auto& [id, request] : waiting)
    node_.emit(OutboundFailure{peer, std::nullopt, id, OutboundFailureKind::kDialFailure, error});
}

void RequestResponse::on_connection_closed(ConnectionId connection) {
  if (auto places = outbound_places_.find(connection); places != outbound_places_.end()) {
    auto waiting = std::move(places->second.waiting);
    places->second.waiting.clear();
    for (auto& waiter : waiting) waiter->give_up();
    if (places->second.in_flight == 0) outbound_places_.erase(places);
  }
  auto [begin, end] = pending_responses_.equal_range(connection);
  for (auto it = begin; it != end; ++it)
    if (auto pending = it->second.lock()) pending->settle(detail::PendingResponse::State::kConnectionClosed);
  pending_responses_.erase(begin, end);
}

Result<void> RequestResponse::send_response(ResponseChannel channel, Bytes response) {
  if (!channel.is_open()) return fail("the response channel is closed");
  channel.pending_->response = std::move(response);
  channel.pending_->settle(detail::PendingResponse::State::kResponded);
  channel.pending_.reset();
  return {};
}

void RequestResponse::refuse_request(ResponseChannel channel) {
  if (!channel.pending_) return;
  channel.pending_->settle(detail::PendingResponse::State::kRefused);
  channel.pending_.reset();
}

bool RequestResponse::cancel_request(OutboundRequestId id) {
  if (auto found = outbound_controls_.find(id); found != outbound_controls_.end()) {
    auto control = found->second;
    if (control->cancelled) return true;
    control->cancelled = true;
    if (control->stop) control->stop();
    return true;
  }
  // Not under way yet: it waits for its connection.
  for (auto it = waiting_for_connection_.begin(); it != waiting_for_connection_.end(); ++it) {
    auto& waiting = it->second;
    const auto before = waiting.size();
    std::erase_if(waiting, [id](const auto& entry) { return entry.first == id; });
    if (waiting.size() == before) continue;
    if (waiting.empty()) waiting_for_connection_.erase(it);
    return true;
  }
  return false;
}

Task<void> RequestResponse::outbound(OutboundRequestId id, PeerId peer, ConnectionId connection,
                                     Bytes request) {
  auto keep = node_.shared_from_this();
  auto current = std::make_shared<std::shared_ptr<YamuxStream>>();
  auto waiter = std::make_shared<detail::PlaceWaiter>(node_.executor());
  const auto stop = [current, waiter] {
    waiter->give_up();
    if (*current) (*current)->reset();
  };
  // A caller's cancel ends the exchange as its deadline would, with no event.
  auto control = std::make_shared<detail::OutboundControl>();
  control->stop = stop;
  outbound_controls_[id] = control;
  struct Registered {
    RequestResponse& owner;
    OutboundRequestId id;
    ~Registered() { owner.outbound_controls_.erase(id); }
  } registered{*this, id};
  // The time-out counts from the request on, its wait for a place included.
  detail::Deadline deadline(node_.executor(), config().request_timeout, stop);
  ask_for_place(connection, waiter);
  while (!waiter->granted && !waiter->given_up) co_await waiter->ready.wait();
  struct Place {
    RequestResponse& owner;
    ConnectionId connection;
    bool held;
    ~Place() {
      if (held) owner.release_place(connection);
    }
  } place{*this, connection, waiter->granted};
  if (control->cancelled) co_return;
  if (!waiter->granted || deadline.expired()) {
    const auto kind =
        deadline.expired() ? OutboundFailureKind::kTimeout : OutboundFailureKind::kConnectionClosed;
    node_.emit(OutboundFailure{peer, connection, id, kind, {}});
    co_return;
  }
  ActiveSlot slot(active_, connection);
  struct Outcome {
    IoResult<Bytes> response;
    bool negotiated = false;
  };
  // The request, then the response, on a negotiated stream.
  auto talk = [&](Stream& stream) -> Task<Outcome> {
    if (auto sent = co_await config().codec.write_request(stream, request); !sent)
      co_return Outcome{io_fail(sent.error()), true};
    auto response = co_await config().codec.read_response(stream);
    co_return Outcome{std::move(response), true};
  };
  auto exchange = [&]() -> Task<Outcome> {
    // To a remote that listed one of the protocols, the request goes with the
    // protocol's proposal, without waiting for the answer first.
    if (auto listed = node_.listed_protocol(connection, config().protocols)) {
      auto opened = node_.open_lazy_stream(connection, std::move(*listed));
      if (!opened) co_return Outcome{io_fail(opened.error()), false};
      *current = opened->second;
      Outcome lazily = co_await talk(*opened->first);
      co_return lazily;
    }
    auto opened = co_await node_.open_stream(connection, config().protocols);
    if (!opened) co_return Outcome{io_fail(opened.error()), false};
    *current = opened->stream;
    // The time may have run out (or the caller cancelled) while the stream
    // was being opened, when there was no stream yet to reset.
    if (deadline.expired() || control->cancelled) co_return Outcome{io_fail(Errc::kTimeout), true};
    Outcome selected = co_await talk(*opened->stream);
    co_return selected;
  };
  Outcome outcome = co_await exchange();
  bool expired = deadline.expired();
  if (control->cancelled) {
    if (*current) (*current)->reset();
    co_return;
  }
  if (outcome.response && !expired) {
    node_.emit(ResponseReceived{peer, connection, id, std::move(*outcome.response)});
    co_return;
  }
  OutboundFailure failure{peer, connection, id, OutboundFailureKind::kIo, {}};
  if (expired) {
    failure.kind = OutboundFailureKind::kTimeout;
  } else if (outcome.response.error() == make_error_code(Errc::kUnsupportedProtocols)) {
    failure.kind = OutboundFailureKind::kUnsupportedProtocols;
  } else if (connection_leaving(connection) ||
             outcome.response.error() == make_error_code(Errc::kConnectionClosed) ||
             outcome.response.error() == make_error_code(Errc::kGoAway)) {
    // A stream that breaks on a connection either side is closing (its
    // streams are reset as it goes) failed with the connection.
    failure.kind = OutboundFailureKind::kConnectionClosed;
  } else {
    failure.detail = outcome.response.error().message();
  }
  if (*current) (*current)->reset();
  node_.emit(std::move(failure));
}

Task<void> RequestResponse::inbound(ProtocolStream opened) {
  auto keep = node_.shared_from_this();
  ConnectionId connection = opened.connection;
  if (at_capacity(connection)) {
    opened.stream->reset();  // over the limit: dropped, as if never accepted
    co_return;
  }
  // Given back once the response is ready to go: the remote counts the
  // exchange until it has read the response, so ours ends first.
  std::optional<ActiveSlot> slot;
  slot.emplace(active_, connection);
  InboundRequestId id = next_inbound_++;
  auto stream = opened.stream;
  auto pending = std::make_shared<detail::PendingResponse>(node_.executor());
  PendingEntry entry(pending_responses_, connection, *pending);
  // Holds what an unadmitted peer sent until the exchange ends.
  HeldRequest held(*this, *stream, opened.peer, connection);
  using State = detail::PendingResponse::State;
  auto exchange = [&]() -> Task<IoResult<void>> {
    auto request = co_await config().codec.read_request(held);
    if (!request) co_return io_fail(request.error());
    pending_responses_.emplace(connection, pending);
    // A requester that resets the stream before the response has given the
    // exchange up (a connection that closes ends the session, not the stream).
    stream->on_reset([weak = std::weak_ptr<detail::PendingResponse>(pending)] {
      if (auto waiting = weak.lock()) waiting->settle(State::kAbandoned);
    });
    node_.emit(InboundRequest{opened.peer, connection, id, opened.protocol, std::move(*request),
                              ResponseChannel(pending)});
    while (pending->state == State::kWaiting) co_await pending->ready.wait();
    held.release();
    if (pending->state != State::kResponded) co_return IoResult<void>{};
    slot.reset();
    co_return co_await config().codec.write_response(*stream, pending->response);
  };
  detail::Deadline deadline(node_.executor(), config().request_timeout, [pending, stream] {
    pending->settle(State::kTimedOut);
    stream->reset();
  });
  IoResult<void> written = co_await exchange();
  bool expired = deadline.expired();
  stream->on_reset(nullptr);
  if (pending->state == State::kAbandoned || pending->state == State::kRefused) {
    // Given up by the requester, or refused by the application: no event.
    stream->reset();
    co_return;
  }
  InboundFailure failure{opened.peer, connection, id, InboundFailureKind::kIo, {}};
  if (expired || pending->state == State::kTimedOut) {
    failure.kind = InboundFailureKind::kTimeout;
  } else if (pending->state == State::kDropped) {
    failure.kind = InboundFailureKind::kResponseOmission;
  } else if (pending->state == State::kConnectionClosed || (!written && connection_gone(connection))) {
    failure.kind = InboundFailureKind::kConnectionClosed;
  } else if (!written && written.error() == make_error_code(Errc::kOverBudget)) {
    // Refused as an exchange past the connection's limit is, without an event
    // of its own: a stranger's flood of them would bury the node's other events.
    pending->settle(State::kConnectionClosed);
    stream->reset();
    if (node_.refused_requests_++ % 1000 == 0)
      spdlog::warn(
          "libp2p node: request of {} refused (over what an unadmitted peer may make the node hold); {} "
          "refused so far",
          opened.peer.to_string(), node_.refused_requests_);
    co_return;
  } else if (!written) {
    failure.detail = written.error().message();
    // A peer the application has not admitted sent what the codec refuses (a
    // line past its limit, say): what no peer of the protocol sends. Its
    // connection goes, so that it cannot go on making the node read.
    if (written.error() == make_error_code(Errc::kInvalidData) && !node_.is_admitted(opened.peer))
      node_.close_connection(connection);
  } else {
    node_.emit(ResponseSent{opened.peer, connection, id});
    co_return;
  }
  pending->settle(State::kConnectionClosed);  // a late response finds the channel closed
  stream->reset();
  node_.emit(std::move(failure));
}

}  // namespace zurera::platform::libp2p
