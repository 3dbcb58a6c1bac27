#pragma once
// Request-response: one request and one response per stream, over the
// protocols of the node's config (offered in order), with a time-out per
// exchange and a cap on exchanges in flight per connection. The cap counts
// both directions; each side opens at most half of it and further requests
// wait their turn, so that the opens of two such nodes never meet a full
// connection, whatever their timing. What a peer that the application has
// not admitted may make the node hold in requests is bounded per connection
// and in all.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/libp2p/detail/notifier.hpp"
#include "platform/libp2p/events.hpp"

namespace zurera::platform::libp2p {

class Node;
struct ProtocolStream;
struct RequestResponseConfig;

namespace detail {
struct PendingResponse {
  // kAbandoned: the requester reset the stream before the response;
  // kRefused: the application refused the request (the stream is reset).
  enum class State { kWaiting, kResponded, kDropped, kTimedOut, kConnectionClosed, kAbandoned, kRefused };
  explicit PendingResponse(const boost::asio::any_io_executor& executor)
      : ready(executor), executor(executor) {}
  void settle(State next);
  State state = State::kWaiting;
  Bytes response;
  Notifier ready;
  boost::asio::any_io_executor executor;
  // Told (posted) when the requester abandons the exchange.
  std::function<void()> abandoned;
};

// What a caller may do to an outbound exchange under way: cancel it.
struct OutboundControl {
  bool cancelled = false;
  // Ends the exchange's wait (its place, its stream); set while it runs.
  std::function<void()> stop;
};

// An outbound request waiting for its connection to have room.
struct PlaceWaiter {
  explicit PlaceWaiter(const boost::asio::any_io_executor& executor) : ready(executor) {}
  void give_up() {
    given_up = true;
    ready.notify_all();
  }
  bool granted = false;
  bool given_up = false;
  Notifier ready;
};

// The outbound exchanges of a connection: how many are in flight, and the
// requests waiting, in order, for one of them to end.
struct OutboundPlaces {
  std::size_t in_flight = 0;
  std::deque<std::shared_ptr<PlaceWaiter>> waiting;
};
}  // namespace detail

class RequestResponse {
 public:
  explicit RequestResponse(Node& node);
  OutboundRequestId send_request(const PeerId& peer, Bytes request);
  Result<void> send_response(ResponseChannel channel, Bytes response);
  // Gives an outbound exchange up: its stream is reset (the remote hears of
  // it) or its wait ends, and no event follows for it. False when it had
  // ended already (its event is on its way).
  bool cancel_request(OutboundRequestId id);
  // Refuses an inbound request without a response: its stream is reset at
  // once (the requester's exchange fails), and no event follows for it.
  void refuse_request(ResponseChannel channel);
  void on_connection_established(ConnectionId connection, const PeerId& peer);
  void on_connection_closed(ConnectionId connection);
  // A dial to the peer failed and no other is under way.
  void on_dial_failure(const PeerId& peer, const std::string& error);
  // Bytes of requests from unadmitted peers held now, in all.
  std::size_t unadmitted_bytes() const { return unadmitted_total_; }

 private:
  class HeldRequest;
  // Counts bytes of an unadmitted peer's request against the budgets of its
  // connection and of all; false once either is passed.
  bool hold(ConnectionId connection, std::size_t bytes);
  void release(ConnectionId connection, std::size_t bytes);
  // Bytes the connection may still hold, under both budgets.
  std::size_t unadmitted_room(ConnectionId connection) const;
  const RequestResponseConfig& config() const;
  Task<void> outbound(OutboundRequestId id, PeerId peer, ConnectionId connection, Bytes request);
  Task<void> inbound(ProtocolStream stream);
  bool at_capacity(ConnectionId connection) const;
  // Outbound exchanges one side keeps in flight on a connection.
  std::size_t outbound_share() const;
  // Grants the waiter a place at once when there is room and nobody waits
  // before it, else queues it.
  void ask_for_place(ConnectionId connection, const std::shared_ptr<detail::PlaceWaiter>& waiter);
  // An outbound exchange has ended: its place goes to the first waiter.
  void release_place(ConnectionId connection);
  // The connection is no longer there or its session has ended.
  bool connection_gone(ConnectionId connection) const;
  // Closed, or either side has said go-away.
  bool connection_leaving(ConnectionId connection) const;

  Node& node_;
  OutboundRequestId next_outbound_ = 1;
  InboundRequestId next_inbound_ = 1;
  std::unordered_map<PeerId, std::vector<std::pair<OutboundRequestId, Bytes>>> waiting_for_connection_;
  // The outbound exchanges under way, by id (each removes its own when it ends).
  std::unordered_map<OutboundRequestId, std::shared_ptr<detail::OutboundControl>> outbound_controls_;
  std::unordered_map<ConnectionId, std::size_t> active_;
  std::unordered_map<ConnectionId, detail::OutboundPlaces> outbound_places_;
  // Inbound exchanges waiting on a response, by connection (each removes its own when it ends).
  std::multimap<ConnectionId, std::weak_ptr<detail::PendingResponse>> pending_responses_;
  // Bytes of requests from unadmitted peers held, by connection and in all.
  std::unordered_map<ConnectionId, std::size_t> unadmitted_held_;
  std::size_t unadmitted_total_ = 0;
};

}  // namespace zurera::platform::libp2p
