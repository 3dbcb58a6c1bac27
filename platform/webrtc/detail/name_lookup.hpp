#pragma once
// The host names of STUN and TURN servers, looked up for the probes that
// every connection of the process makes before it gathers.
//
// Connections come in bursts (a cluster's first requests set up a session to
// each friend and answer one from each at the same moment), and each probed
// the same few names: Asio's resolver runs every lookup of an io_context on
// one thread, one after another, so a single query the network lost (the
// system's resolver asks again only after 5 s) held every lookup behind it up
// to the probe's bound, and a burst of identical queries is what gets lost.
// Here the connections asking for one name at once share one lookup; a
// definite answer serves the connections that come shortly after; each
// lookup runs on a thread of its own, so no name waits behind another's; and
// a lookup still unanswered after a while is asked once more beside it (a
// bounded few at once), as a resolver with a shorter retransmission would.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zurera::platform::webrtc::detail {

struct NameAnswer {
  std::vector<boost::asio::ip::address> addresses;  // empty: the name does not resolve
  // False for a failure that may pass (the resolver could not reach its
  // servers): it answers the connections waiting then, and no later one.
  bool lasting = true;
};

struct NameLookupSettings {
  std::chrono::milliseconds retry;   // a lookup unanswered this long is asked once more beside it
  std::chrono::milliseconds memory;  // how long a lasting answer serves later connections
  std::size_t most_at_once = 1;      // lookups of one name running at once
};

// What the system's resolver says of a name; blocks while it asks.
using ResolveName = std::function<NameAnswer(const std::string& host)>;

// The system resolver's answer (getaddrinfo, as Asio's resolver asks it).
NameAnswer resolve_with_system(const std::string& host);

class NameLookups {
 public:
  NameLookups(ResolveName resolve, NameLookupSettings settings);
  // The process's, with the system's resolver and the layer's limits.
  static NameLookups& process();

  // The addresses of `host` (an address literal is its own answer), or
  // nullopt when no answer came by the deadline: the lookup goes on, and its
  // answer serves the connections after. Runs on a serial executor.
  boost::asio::awaitable<std::optional<NameAnswer>> look_up(boost::asio::any_io_executor executor,
                                                            std::string host,
                                                            std::chrono::steady_clock::time_point deadline);

  struct State;  // shared with the lookups' threads, which may outlive this object

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zurera::platform::webrtc::detail
