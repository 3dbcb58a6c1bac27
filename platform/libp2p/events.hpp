#pragma once
// What a node reports, one event at a time, on its executor.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/libp2p/bytes.hpp"
#include "platform/libp2p/multiaddr.hpp"
#include "platform/libp2p/peer_id.hpp"

namespace zurera::platform::libp2p {

using ConnectionId = std::uint64_t;
using ListenerId = std::uint64_t;
using OutboundRequestId = std::uint64_t;
using InboundRequestId = std::uint64_t;

namespace detail {
struct PendingResponse;
}

// ---- connections ----

struct NewListenAddr {
  ListenerId listener;
  Multiaddr address;
};

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection;
  Multiaddr endpoint;  // the remote's address
  bool outbound;
  std::size_t num_established;  // connections to the peer, this one included
};

struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection;
  Multiaddr endpoint;
  std::size_t remaining;  // connections to the peer still open
  std::string cause;
};

struct OutgoingConnectionError {
  ConnectionId connection;
  std::optional<PeerId> peer;
  std::string error;
};

// ---- identify ----

struct IdentifyInfo {
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::optional<Multiaddr> observed_addr;
  std::vector<std::string> protocols;
};

struct IdentifyReceived {
  PeerId peer;
  ConnectionId connection;
  IdentifyInfo info;
};

struct IdentifySent {
  PeerId peer;
  ConnectionId connection;
};

struct IdentifyError {
  PeerId peer;
  ConnectionId connection;
  std::string error;
};

// ---- request-response ----

// The way back for one inbound request. Move-only; dropping it without
// answering fails the exchange (InboundFailureKind::kResponseOmission).
class ResponseChannel {
 public:
  explicit ResponseChannel(std::shared_ptr<detail::PendingResponse> pending);
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&&) noexcept;
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;
  ~ResponseChannel();

  // False once the exchange has timed out, its connection has closed, its
  // requester has given it up or a response has been given.
  bool is_open() const;
  // `handler` runs once, on the node's executor, if the requester gives the
  // exchange up before the response goes (it resets the stream, as a
  // requester that no longer wants the answer does); at once (posted) when it
  // already has. A dropped or closed connection is no giving up: a requester
  // may send the request again on another.
  void on_abandoned(std::function<void()> handler);

 private:
  friend class RequestResponse;
  std::shared_ptr<detail::PendingResponse> pending_;
};

enum class OutboundFailureKind { kDialFailure, kTimeout, kConnectionClosed, kUnsupportedProtocols, kIo };
enum class InboundFailureKind { kTimeout, kConnectionClosed, kUnsupportedProtocols, kResponseOmission, kIo };

struct InboundRequest {
  PeerId peer;
  ConnectionId connection;
  InboundRequestId request_id;
  std::string protocol;
  Bytes request;
  ResponseChannel channel;
};

struct ResponseReceived {
  PeerId peer;
  ConnectionId connection;
  OutboundRequestId request_id;
  Bytes response;
};

struct OutboundFailure {
  PeerId peer;
  std::optional<ConnectionId> connection;
  OutboundRequestId request_id;
  OutboundFailureKind kind;
  std::string detail;  // the I/O error for kIo
  std::string describe() const;
};

struct InboundFailure {
  PeerId peer;
  ConnectionId connection;
  InboundRequestId request_id;
  InboundFailureKind kind;
  std::string detail;
  std::string describe() const;
};

struct ResponseSent {
  PeerId peer;
  ConnectionId connection;
  InboundRequestId request_id;
};

// ---- gossipsub ----

// A message that passed the signature check.
struct PubsubMessage {
  PeerId source;  // the author
  std::uint64_t sequence_number = 0;
  std::string topic;
  Bytes data;
};

struct GossipsubMessage {
  PeerId propagation_source;  // the peer it came from
  std::string message_id;
  PubsubMessage message;
};

struct GossipsubSubscribed {
  PeerId peer;
  std::string topic;
};

struct GossipsubUnsubscribed {
  PeerId peer;
  std::string topic;
};

// The peer speaks none of the gossipsub protocols.
struct GossipsubNotSupported {
  PeerId peer;
};

// ---- rendezvous ----

enum class RendezvousErrorCode {
  kInvalidNamespace,
  kInvalidSignedPeerRecord,
  kInvalidTtl,
  kInvalidCookie,
  kNotAuthorized,
  kInternalError,
  kUnavailable,
};
// "InvalidNamespace", "InvalidSignedPeerRecord", ...
std::string_view rendezvous_error_name(RendezvousErrorCode code);

struct RendezvousRegistration {
  PeerId peer;
  std::vector<Multiaddr> addresses;  // from the peer's signed record
  std::string ns;
  std::uint64_t ttl = 0;  // seconds
};

struct RendezvousRegistered {
  PeerId rendezvous_node;
  std::string ns;
  std::uint64_t ttl = 0;
};

struct RendezvousRegisterFailed {
  PeerId rendezvous_node;
  std::string ns;
  RendezvousErrorCode error;
  std::string detail;
};

struct RendezvousDiscovered {
  PeerId rendezvous_node;
  std::vector<RendezvousRegistration> registrations;
  Bytes cookie;
};

struct RendezvousDiscoverFailed {
  PeerId rendezvous_node;
  std::string ns;
  RendezvousErrorCode error;
  std::string detail;
};

// A discovered registration's time to live has run out.
struct RendezvousExpired {
  PeerId peer;
};

using NodeEvent =
    std::variant<NewListenAddr, ConnectionEstablished, ConnectionClosed, OutgoingConnectionError,
                 IdentifyReceived, IdentifySent, IdentifyError, InboundRequest, ResponseReceived,
                 OutboundFailure, InboundFailure, ResponseSent, GossipsubMessage, GossipsubSubscribed,
                 GossipsubUnsubscribed, GossipsubNotSupported, RendezvousRegistered, RendezvousRegisterFailed,
                 RendezvousDiscovered, RendezvousDiscoverFailed, RendezvousExpired>;

}  // namespace zurera::platform::libp2p
