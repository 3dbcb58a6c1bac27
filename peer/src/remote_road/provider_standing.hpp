#pragma once
// How a consumer ranks the providers it sends requests to, from what their
// replies showed, as a load balancer's passive health check (outlier
// detection) ranks its upstreams. A provider ranks behind the others, never
// out (a lone provider is still chosen), while
//  - its server failed a request lately: any ending its server caused, before
//    or after the first byte of the reply (a 5xx but 501 and 505, a cut or a
//    time-out of its exchange, a reply that is no answer: not JSON, a stream
//    without an event); a 4xx and the provider's own refusals are the
//    request's and move nothing. It stays behind for kBehindAfterFailure
//    after its last failure; one that fails again at its first request after
//    its time behind stays behind twice as long as the time before, up to
//    kLongestBehind; a reply that comes whole ends it all;
//  - a request to it has waited for the first byte of its reply well beyond
//    what its replies usually take to begin (stall_bound): until that reply
//    begins or ends. A slow first byte (a long prompt, a model loading) costs
//    only the order.
// No request is sent again for any of it. The owner keeps its requests in
// flight (this holds no copy of them) and hands each relay step here; one
// standing per network, on its owner's executor.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "remote_road/reply_relay.hpp"

namespace zurera {

// Long enough that a consumer sending a request every fraction of a second
// tries a broken server about once in this time instead of every time; short
// enough that a server that recovers (a model loaded again, memory freed) is
// chosen again within half a minute even by a consumer with other providers.
inline constexpr std::chrono::seconds kBehindAfterFailure{30};
// The longest time behind of a provider that keeps failing its first request
// after each time behind (30, 60, 120, 240 s).
inline constexpr std::chrono::seconds kLongestBehind{240};
// A request waits for its reply's first byte this many times as long as the
// provider's replies usually take to begin, and at least kStallFloor, at most
// kStallCeiling, before its provider counts as stalled.
inline constexpr int kStallFactor = 4;
inline constexpr std::chrono::seconds kStallFloor{4};
inline constexpr std::chrono::seconds kStallCeiling{60};

// Whether an error that ended a request was caused by its provider's server
// (or inference vault): `server_prefixes` are the provider's words that
// introduce its server's failure on this transport ("Upstream error: ", say).
bool server_caused_failure(std::string_view error, const std::vector<std::string>& server_prefixes);

class ProviderStanding {
 public:
  using Clock = std::chrono::steady_clock;

  // `label` begins its console lines ("Swarm <id>", "Cluster <id>").
  ProviderStanding(std::string label, std::vector<std::string> server_prefixes);

  // A relay step of `reply` was applied: the reply's beginning (its first
  // byte, counted from its sent_at) and its end tell of its provider.
  void take_step(const RelayedReply& reply, const RelayStep& step, Clock::time_point now);

  // How long a request to `provider` may wait for its reply to begin before
  // the provider counts as stalled.
  Clock::duration stall_bound(const std::string& provider) const;

  // The providers that rank behind at `now`: those whose server failed
  // lately, and those with a request among `waiting` (sent, none of its reply
  // come yet) past its stall bound. A provider newly stalled is told on a line.
  std::set<std::string> ranked_behind(Clock::time_point now, const std::vector<const RelayedReply*>& waiting);

  // Forgets the providers `gone` names (no longer members).
  void forget_if(const std::function<bool(const std::string&)>& gone);

 private:
  struct Record {
    // How long its replies usually take to begin (a moving average).
    std::optional<Clock::duration> usual_first_byte;
    // Behind for its server's failures until then.
    std::optional<Clock::time_point> behind_until;
    // Its last time behind (zero: it has not failed since its last whole reply).
    Clock::duration last_behind{0};
  };
  void take_failure(const RelayedReply& reply, std::string_view error, Clock::time_point now);

  std::string label_;
  std::vector<std::string> server_prefixes_;
  std::map<std::string, Record> records_;
  // The stalled requests already told, by provider.
  std::map<std::string, std::string> told_stalls_;
};

}  // namespace zurera
