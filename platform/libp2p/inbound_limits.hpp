#pragma once
// Caps on the connections other peers open to a node (its own dials are not
// capped). A connection past one is closed as soon as it is accepted, before
// any handshake. The defaults are js-libp2p's connection manager's (300
// connections, 10 in set-up at once) and go-libp2p's cap per IPv4 address (8).
#include <cstddef>

namespace zurera::platform::libp2p {

struct InboundLimits {
  // Inbound connections at once, those in set-up included.
  std::size_t max_connections = 300;
  // Inbound connections in their TCP, Noise and Yamux set-up at once.
  std::size_t max_pending = 10;
  // Inbound connections at once from one remote IP address.
  std::size_t max_per_address = 8;
};

}  // namespace zurera::platform::libp2p
