#pragma once
// Caps on the connections other peers open to a node (its own dials are not
// capped). A connection past one is closed as soon as it is accepted, before
// any handshake. The defaults are js-libp2p's connection manager's (300
// connections, 10 in set-up at once) and go-libp2p's cap per IPv4 address (8).
//
// A set-up that stalls holds its place only until the deadline of the step it
// stalls in, and one address holds at most two places in set-up. When every
// place is taken, a new connection takes the place of the oldest set-up under
// way for a while from an address that never completed a handshake with the
// node (an honest handshake ends in milliseconds, a stalled one lasts until
// its deadline): strangers from any number of addresses that open connections
// and never finish them cannot keep everyone else out. An address whose set-up
// ended that way, or ran out its time, takes free places only. Addresses that
// completed a handshake with the node before have a few places more, which no
// stranger can take, and their set-ups give way to no one.
#include <chrono>
#include <cstddef>

namespace zurera::platform::libp2p {

struct InboundLimits {
  // Inbound connections at once, those in set-up included.
  std::size_t max_connections = 300;
  // Inbound connections in their TCP, Noise and Yamux set-up at once.
  std::size_t max_pending = 10;
  // Inbound connections at once from one remote IP address.
  std::size_t max_per_address = 8;
  // Inbound connections in set-up at once from one remote IP address.
  std::size_t max_pending_per_address = 2;
  // Places in set-up beyond max_pending that only remote addresses which
  // completed a handshake with the node before may take.
  std::size_t kept_pending = 3;
  // Each step of an inbound set-up (agreeing on Noise, the Noise handshake,
  // agreeing on Yamux) must end within this; the whole set-up also within the
  // node's upgrade time-out.
  std::chrono::steady_clock::duration step_timeout = std::chrono::seconds(3);
  // When every place in set-up is taken, a new connection takes the place of
  // the oldest set-up under way for at least this long from an address that
  // never completed a handshake, unless its own address had a set-up that
  // lasted at least this long and came to nothing since it last completed
  // one. duration::max() keeps places first come, first served.
  std::chrono::steady_clock::duration evict_after = std::chrono::seconds(1);
};

}  // namespace zurera::platform::libp2p
