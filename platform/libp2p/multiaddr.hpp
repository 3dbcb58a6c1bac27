#pragma once
// Multiaddresses in text ("/ip4/1.2.3.4/tcp/4001/p2p/12D3...") and binary form.
// Known protocols: ip4, tcp, ip6 (parsed only so that such addresses can be
// recognised and skipped), dns4 and p2p.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/libp2p/bytes.hpp"
#include "platform/libp2p/peer_id.hpp"

namespace zurera::platform::libp2p {

enum class MultiaddrProtocol : std::uint32_t {
  kIp4 = 4,
  kTcp = 6,
  kIp6 = 41,
  kDns4 = 54,
  kP2p = 421,
};

struct MultiaddrComponent {
  MultiaddrProtocol protocol;
  Bytes value;  // binary value without its length prefix

  friend bool operator==(const MultiaddrComponent&, const MultiaddrComponent&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static Result<Multiaddr> parse(std::string_view text);
  static Result<Multiaddr> from_bytes(BytesView bytes);

  std::string to_string() const;
  Bytes to_bytes() const;

  const std::vector<MultiaddrComponent>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  // Builders; the values are taken as given (ports in host order).
  Multiaddr& push_ip4(std::uint32_t address);
  Multiaddr& push_tcp(std::uint16_t port);
  Multiaddr& push_p2p(const PeerId& peer);

  // The peer of the first /p2p/ component.
  std::optional<PeerId> peer_id() const;
  // The address without its /p2p/ components.
  Multiaddr without_p2p() const;
  // The port of the last /tcp/ component.
  std::optional<std::uint16_t> tcp_port() const;

  friend bool operator==(const Multiaddr& a, const Multiaddr& b) { return a.components_ == b.components_; }
  // Ordered by the binary form.
  friend std::strong_ordering operator<=>(const Multiaddr& a, const Multiaddr& b) {
    return a.to_bytes() <=> b.to_bytes();
  }

 private:
  std::vector<MultiaddrComponent> components_;
};

// The dotted-quad text of an IPv4 component value (4 bytes).
std::string ip4_text(BytesView value);
std::uint16_t tcp_port_of(BytesView value);

}  // namespace zurera::platform::libp2p
