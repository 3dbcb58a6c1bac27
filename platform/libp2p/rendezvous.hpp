#pragma once
// The client side of rendezvous ("/rendezvous/1.0.0"): registering the node
// under a namespace at a rendezvous point with a signed peer record of its
// external addresses, and discovering the registrations of a namespace. Each
// operation is one stream to the point carrying one varint-prefixed request
// and one response; the outcome arrives as a node event.
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/libp2p/events.hpp"
#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p {

inline constexpr std::string_view kRendezvousProtocolId = "/rendezvous/1.0.0";
inline constexpr std::size_t kMaxNamespaceLength = 255;
inline constexpr std::size_t kMaxRendezvousMessage = 1024 * 1024;

namespace pb {
class RendezvousMessage;
}

// The request messages, and what a point's answer says.
Bytes encode_register_request(const std::string& ns, BytesView signed_peer_record,
                              std::optional<std::uint64_t> ttl);
Bytes encode_discover_request(const std::optional<std::string>& ns, std::optional<std::uint64_t> limit,
                              const std::optional<Bytes>& cookie);

struct RegisterOutcome {
  std::optional<RendezvousErrorCode> error;  // none: registered
  std::string detail;
  std::uint64_t ttl = 0;
};
Result<RegisterOutcome> decode_register_response(BytesView message);

struct DiscoverOutcome {
  std::optional<RendezvousErrorCode> error;
  std::string detail;
  std::vector<RendezvousRegistration> registrations;  // only those whose records verify
  std::size_t refused_records = 0;                    // registrations whose envelope did not verify
  Bytes cookie;
};
Result<DiscoverOutcome> decode_discover_response(BytesView message);

class Node;

class RendezvousClient {
 public:
  explicit RendezvousClient(Node& node);

  // Refused at once without external addresses or with a namespace over 255
  // bytes; otherwise the outcome comes as RendezvousRegistered or
  // RendezvousRegisterFailed. No TTL leaves it to the point.
  Result<void> register_at(const std::string& ns, const PeerId& point, std::optional<std::uint64_t> ttl);
  // Outcome: RendezvousDiscovered or RendezvousDiscoverFailed; each
  // discovered registration later gives RendezvousExpired when its TTL ends.
  void discover(const std::optional<std::string>& ns, const PeerId& point, std::optional<std::uint64_t> limit,
                const std::optional<Bytes>& cookie);
  // Cancels the expiry timers.
  void shutdown();

 private:
  Task<void> expire_later(std::weak_ptr<Node> node, std::shared_ptr<boost::asio::steady_timer> timer,
                          PeerId peer);
  Task<void> do_register(std::string ns, PeerId point, Bytes request);
  Task<void> do_discover(std::string ns, PeerId point, Bytes request);
  Task<IoResult<Bytes>> exchange(const PeerId& point, const Bytes& request);

  Node& node_;
  std::uint64_t record_seq_ = 0;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> expiry_timers_;
};

}  // namespace zurera::platform::libp2p
