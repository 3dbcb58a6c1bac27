#pragma once
// A quick look at whether a STUN or TURN server can be reached at all, made
// before a connection gathers its candidates. libnice never finishes
// gathering when a server's name does not resolve, and waits out its
// retransmissions for a server that refuses every packet; a server found
// unreachable here is left out of the connection instead.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zurera::platform::webrtc {

enum class ServerReach {
  answered,     // a STUN answer came back, or the TCP connection was taken
  unreachable,  // the name does not resolve, or every address refused or has no route
  silent,       // no word either way within the bound: left to libnice
};

struct ProbeTarget {
  std::string host;
  std::string port;
  bool udp = true;  // false: TURN over TCP or TLS
};

// Where a webrtcbin ICE URI ("stun://host:port", "turn://user:pass@host:port?transport=tcp",
// "turns://…") points; nullopt for a URI it cannot read (left to webrtcbin,
// which refuses what it cannot use either).
std::optional<ProbeTarget> probe_target(std::string_view webrtcbin_uri);

// How long a name may take to resolve, and then how long its addresses have
// to answer or refuse.
struct ProbeBounds {
  std::chrono::milliseconds resolve;
  std::chrono::milliseconds answer;
};

// Probes every URI at once, one answer per URI in order (silent for a URI it
// cannot read). Never takes longer than both bounds together: a resolver that
// hangs is left behind.
boost::asio::awaitable<std::vector<ServerReach>> probe_ice_servers(boost::asio::any_io_executor executor,
                                                                   std::vector<std::string> webrtcbin_uris,
                                                                   ProbeBounds bounds);

}  // namespace zurera::platform::webrtc
