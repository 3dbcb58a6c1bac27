/*
 * Runs rendezvous registrations and discoveries against a point and reports their outcomes as node
 * events. The public calls encode the request and spawn a coroutine; do_register and do_discover
 * pass it through exchange, decode the answer and emit one success or failure event. A discovery
 * also starts a timer for each registration with a non-zero TTL, which later emits the expiry. The
 * client shares the record sequence number and the list of timers between calls, and shutdown
 * works through that list.
 */
#include "platform/libp2p/rendezvous.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "platform/libp2p/detail/deadline.hpp"
#include "platform/libp2p/node.hpp"
#include "platform/libp2p/peer_record.hpp"
#include "platform/libp2p/proto/rendezvous.pb.h"
#include "platform/libp2p/varint.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera::platform::libp2p {

using Message = pb::RendezvousMessage;

std::string_view rendezvous_error_name(RendezvousErrorCode code) {
  switch (code) {
    case RendezvousErrorCode::kInvalidNamespace:
      return "InvalidNamespace";
    case RendezvousErrorCode::kInvalidSignedPeerRecord:
      return "InvalidSignedPeerRecord";
    case RendezvousErrorCode::kInvalidTtl:
      return "InvalidTtl";
    case RendezvousErrorCode::kInvalidCookie:
      return "InvalidCookie";
    case RendezvousErrorCode::kNotAuthorized:
      return "NotAuthorized";
    case RendezvousErrorCode::kInternalError:
      return "InternalError";
    case RendezvousErrorCode::kUnavailable:
      return "Unavailable";
  }
  // Reached only by a value outside the enumerators, which a cast could produce.
  return "Unavailable";
}

namespace {

constexpr auto kExchangeTimeout = std::chrono::seconds(30);

// None for OK; unknown codes count as an internal error of the point.
std::optional<RendezvousErrorCode> error_of(std::int32_t status) {
  switch (status) {
    case Message::OK:
      return std::nullopt;
    case Message::E_INVALID_NAMESPACE:
      return RendezvousErrorCode::kInvalidNamespace;
    case Message::E_INVALID_SIGNED_PEER_RECORD:
      return RendezvousErrorCode::kInvalidSignedPeerRecord;
    case Message::E_INVALID_TTL:
      return RendezvousErrorCode::kInvalidTtl;
    case Message::E_INVALID_COOKIE:
      return RendezvousErrorCode::kInvalidCookie;
    case Message::E_NOT_AUTHORIZED:
      return RendezvousErrorCode::kNotAuthorized;
    case Message::E_UNAVAILABLE:
      return RendezvousErrorCode::kUnavailable;
    // A status this client does not know must not pass for success, so it becomes an error too.
    default:
      return RendezvousErrorCode::kInternalError;
  }
}

Bytes encode(const Message& message) {
  return to_bytes(message.SerializeAsString());
}

}  // namespace

Bytes encode_register_request(const std::string& ns, BytesView signed_peer_record,
                              std::optional<std::uint64_t> ttl) {
  Message message;
  message.set_type(Message::REGISTER);
  auto* reg = message.mutable_register_();
  reg->set_ns(ns);
  reg->set_signedpeerrecord(std::string(as_text(signed_peer_record)));
  if (ttl) reg->set_ttl(*ttl);
  return encode(message);
}

Bytes encode_discover_request(const std::optional<std::string>& ns, std::optional<std::uint64_t> limit,
                              const std::optional<Bytes>& cookie) {
  Message message;
  message.set_type(Message::DISCOVER);
  auto* discover = message.mutable_discover();
  if (ns) discover->set_ns(*ns);
  if (limit) discover->set_limit(*limit);
  if (cookie) discover->set_cookie(std::string(as_text(*cookie)));
  return encode(message);
}

Result<RegisterOutcome> decode_register_response(BytesView bytes) {
  Message message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return fail("not a rendezvous message");
  // Both checks are needed: a message of the right type without its body would otherwise be read
  // as a response full of default values.
  if (message.type() != Message::REGISTER_RESPONSE || !message.has_registerresponse())
    return fail("not a REGISTER_RESPONSE");
  const auto& response = message.registerresponse();
  return RegisterOutcome{error_of(response.status()), response.statustext(), response.ttl()};
}

Result<DiscoverOutcome> decode_discover_response(BytesView bytes) {
  Message message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return fail("not a rendezvous message");
  if (message.type() != Message::DISCOVER_RESPONSE || !message.has_discoverresponse())
    return fail("not a DISCOVER_RESPONSE");
  const auto& response = message.discoverresponse();
  DiscoverOutcome out{error_of(response.status()), response.statustext(), {}, 0, to_bytes(response.cookie())};
  for (const auto& reg : response.registrations()) {
    // The peer and its addresses are taken from the signed record, so the point cannot alter them
    // unnoticed. The namespace and TTL come from the registration around it, and rest on the
    // point's word alone. A record that does not open is counted and skipped, so one bad entry
    // does not spoil the rest of the answer.
    auto record = open_peer_record(as_bytes(reg.signedpeerrecord()));
    if (!record) {
      ++out.refused_records;
      continue;
    }
    out.registrations.push_back(
        RendezvousRegistration{std::move(record->peer), std::move(record->addresses), reg.ns(), reg.ttl()});
  }
  return out;
}

RendezvousClient::RendezvousClient(Node& node) : node_(node) {}

Result<void> RendezvousClient::register_at(const std::string& ns, const PeerId& point,
                                           std::optional<std::uint64_t> ttl) {
  if (ns.size() > kMaxNamespaceLength) return fail("namespace longer than 255 bytes");
  const auto& addresses = node_.external_addresses();
  if (addresses.empty()) return fail("no external addresses to register");
  auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  // Keeps sequence numbers strictly rising within this client, even when two calls fall in the
  // same millisecond or the clock steps back: after 1000, a clock at 1000 gives 1001 and a clock
  // at 5000 gives 5000. Starting from the clock also lets a restarted node, whose counter is back
  // at zero, go on above its earlier numbers as long as the clock has moved past them.
  record_seq_ = std::max(record_seq_ + 1, now_ms);
  // Signed before the coroutine is spawned, so the record holds the external addresses as they
  // were at the time of the call.
  Bytes record = sign_peer_record(node_.identity(), record_seq_, addresses);
  runtime::spawn(node_.executor(), "rendezvous register",
                 do_register(ns, point, encode_register_request(ns, record, ttl)));
  return {};
}

void RendezvousClient::discover(const std::optional<std::string>& ns, const PeerId& point,
                                std::optional<std::uint64_t> limit, const std::optional<Bytes>& cookie) {
  // The request is encoded from the optional namespace, while the events get a plain string, so a
  // discovery without a namespace shows up in a failure event with an empty one.
  runtime::spawn(node_.executor(), "rendezvous discover",
                 do_discover(ns.value_or(""), point, encode_discover_request(ns, limit, cookie)));
}

// Cancelling makes the waits in expire_later end with an error, so those coroutines finish without
// emitting an expiry. Timers whose coroutine is already done no longer lock and are passed over.
void RendezvousClient::shutdown() {
  for (const auto& weak : expiry_timers_)
    if (auto timer = weak.lock()) timer->cancel();
  expiry_timers_.clear();
}

// Holds the node weakly, so that a long TTL does not keep it alive. The coroutine owns the timer
// through its shared pointer, while expiry_timers_ only observes it.
Task<void> RendezvousClient::expire_later(std::weak_ptr<Node> weak,
                                          std::shared_ptr<boost::asio::steady_timer> timer, PeerId peer) {
  auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto node = weak.lock();
  // The error is set when shutdown cancelled the timer. The lock must succeed before node_ is
  // touched, because the wait may outlast the node.
  if (ec || !node) co_return;
  node_.emit(RendezvousExpired{std::move(peer)});
}

Task<IoResult<Bytes>> RendezvousClient::exchange(const PeerId& point, const Bytes& request) {
  std::vector<std::string> protocols(1, std::string(kRendezvousProtocolId));
  auto opened = co_await node_.open_stream(point, std::move(protocols));
  if (!opened) co_return io_fail(opened.error());
  auto stream = opened->stream;
  // Starts once the stream is open, so the 30 seconds cover sending the request and reading the
  // response, but not the opening.
  detail::Deadline deadline(node_.executor(), kExchangeTimeout, [stream] { stream->reset(); });
  Bytes framed;
  // A request of 200 bytes goes out as C8 01 followed by the request, 202 bytes in all.
  append_varint(framed, request.size());
  append(framed, request);
  auto sent = co_await stream->write(framed);
  // Ends the sending side only, since the response still has to arrive on this stream.
  if (sent) sent = co_await stream->close_write();
  if (!sent) co_return io_fail(deadline.expired() ? make_error_code(Errc::kTimeout) : sent.error());
  auto response = co_await read_length_prefixed(*stream, kMaxRendezvousMessage);
  stream->reset();
  // A deadline that fired has reset the stream, so the time-out is reported in place of whatever
  // the read returned.
  if (deadline.expired()) co_return io_fail(Errc::kTimeout);
  co_return response;
}

// Three kinds of failure end in the same event: no response at all gives kUnavailable, an answer
// that does not decode gives kInternalError, and a refusal carries the point's own code and text.
// The arguments are taken by value because the coroutine outlives the call that spawned it.
Task<void> RendezvousClient::do_register(std::string ns, PeerId point, Bytes request) {
  // Keeps the node alive across the suspensions below, as node_ is only a reference.
  auto keep = node_.shared_from_this();
  auto response = co_await exchange(point, request);
  if (!response) {
    node_.emit(
        RendezvousRegisterFailed{point, ns, RendezvousErrorCode::kUnavailable, response.error().message()});
    co_return;
  }
  auto outcome = decode_register_response(*response);
  if (!outcome) {
    node_.emit(RendezvousRegisterFailed{point, ns, RendezvousErrorCode::kInternalError, outcome.error()});
  } else if (outcome->error) {
    node_.emit(RendezvousRegisterFailed{point, ns, *outcome->error, outcome->detail});
  } else {
    node_.emit(RendezvousRegistered{point, ns, outcome->ttl});
  }
}

Task<void> RendezvousClient::do_discover(std::string ns, PeerId point, Bytes request) {
  auto keep = node_.shared_from_this();
  auto response = co_await exchange(point, request);
  if (!response) {
    node_.emit(
        RendezvousDiscoverFailed{point, ns, RendezvousErrorCode::kUnavailable, response.error().message()});
    co_return;
  }
  auto outcome = decode_discover_response(*response);
  if (!outcome) {
    node_.emit(RendezvousDiscoverFailed{point, ns, RendezvousErrorCode::kInternalError, outcome.error()});
    co_return;
  }
  if (outcome->error) {
    node_.emit(RendezvousDiscoverFailed{point, ns, *outcome->error, outcome->detail});
    co_return;
  }
  // Drops the entries of finished timers before new ones are added, so the list does not grow with
  // every discovery.
  std::erase_if(expiry_timers_, [](const auto& weak) { return weak.expired(); });
  for (const auto& reg : outcome->registrations) {
    // A registration with a zero TTL is still reported as discovered, but gets no timer and so no
    // expiry event.
    if (reg.ttl == 0) continue;
    auto timer = std::make_shared<boost::asio::steady_timer>(node_.executor(), std::chrono::seconds(reg.ttl));
    expiry_timers_.push_back(timer);
    // The peer is copied into the coroutine, as the registrations are moved into the event after
    // the loop. That move has to stay last.
    runtime::spawn(node_.executor(), "rendezvous expiry",
                   expire_later(node_.weak_from_this(), timer, reg.peer));
  }
  node_.emit(RendezvousDiscovered{point, std::move(outcome->registrations), std::move(outcome->cookie)});
}

}  // namespace zurera::platform::libp2p
