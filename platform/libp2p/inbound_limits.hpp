#pragma once
// Caps on the connections other peers open to a node (its own dials are not
// capped). A connection past one is closed as soon as it is accepted, before
// any handshake. The defaults are js-libp2p's connection manager's (300
// connections, 10 in set-up at once) and go-libp2p's cap per IPv4 address (8).
//
// A set-up that stalls holds its place only until the deadline of the step it
// stalls in, and one address holds at most two places in set-up. When every
// place is taken, a new connection takes the place of a stalled set-up,
// whatever its address did before: the one whose
// remote has moved its handshake on least recently, a while ago (an honest
// remote completes each of its messages at once, or within its round trip on
// a slow link; a staller goes silent, or writes its bytes one at a time and
// completes no message, until its deadline), or else one that has lasted as
// long as a step may. Strangers from any number of addresses that open
// connections and never finish them cannot keep everyone else out, and an
// honest remote on a slow link keeps its place while its handshake moves on.
// Giving way marks nothing: the remote may
// dial again at once. But an address whose set-up ran out its own deadline, or
// ended without a connection after a while, or whose set-ups keep ending
// without a connection however short they are, takes free places only until
// a member connects from it, and gives them up to any newcomer not so marked
// (so that stallers whose deadlines end together and who take every place
// back at once do not hold them all anew, and strangers that break their
// set-ups off within a second and dial again at once do not keep every place
// they free); and one address takes another's place at most once in the
// node's upgrade time-out, so stallers that come back at once do not take each
// other's places in turn. Addresses that members connected from before (peers
// the application admitted: a completed handshake alone proves nothing, as
// any identity completes one) have a few places more, which no stranger can
// take; in the shared places their set-ups give way as anyone's do.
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
  // members connected from before may take.
  std::size_t kept_pending = 3;
  // Each step of an inbound set-up (agreeing on Noise, the Noise handshake,
  // agreeing on Yamux) must end within this; the whole set-up also within the
  // node's upgrade time-out.
  std::chrono::steady_clock::duration step_timeout = std::chrono::seconds(3);
  // When every place in set-up is taken, a new connection takes the place of
  // the set-up whose remote has completed no message of its handshake (a
  // multistream line, a Noise message) for longest, at least this long, or
  // whose address stalled a set-up before (or else of the oldest under way
  // for step_timeout), unless its own address stalled a set-up of its own
  // (ran out a deadline, or broke it off after this long) since a member last
  // connected from it, or took another's place within the upgrade time-out.
  // duration::max() keeps places first come, first served.
  std::chrono::steady_clock::duration evict_after = std::chrono::seconds(1);
  // Set-ups from one remote IP address that ended without a connection within
  // evict_after, however short, and not by giving way, since a member last
  // connected from the address, after which it counts as one that stalled a set-up
  // (a longer one counts so at once). One alone marks nothing: an honest
  // dialer may break off a dial it raced. SIZE_MAX marks none.
  std::size_t break_offs_to_mark = 3;
};

}  // namespace zurera::platform::libp2p
