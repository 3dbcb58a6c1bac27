#pragma once
// How a consumer ranks the providers it sends requests to, from what their
// replies showed, as a load balancer's passive health check (outlier
// detection) ranks its upstreams. Every rule reads the same account: each
// request's progress (RelayedReply: when it went out, when its reply's first
// and latest bytes came, whether its local client is still there) and one
// record per provider. A provider ranks behind the others, never out (a lone
// provider is still chosen), while
//  - its server failed a request lately: any ending its server caused, before
//    or after the first byte of the reply (a 5xx but 501 and 505, a cut or a
//    time-out of its exchange, a reply that is no answer: not JSON, a stream
//    without an event); a 4xx and the provider's own refusals are the
//    request's and move nothing. It stays behind for kBehindAfterFailure
//    after its last failure; one that fails again at its first request after
//    its time behind stays behind twice as long as the time before, up to
//    kLongestBehind; a reply that comes whole ends it all;
//  - a request to it has gone quiet well beyond what its replies usually
//    take: waiting for the first byte of its reply (stall_bound: four times
//    as long as the provider's replies of the same kind, streamed or whole,
//    usually take to begin) or, once its reply has begun, for the next piece
//    (quiet_bound: four times the usual gap between the pieces of its whole
//    replies); 4 s to 60 s either way. Until that reply goes on or ends. A
//    slow reply (a long prompt, a model loading) costs only the order. A
//    request whose local client left while it was so quiet counts as a
//    failure of the provider's (its client gave up on it); one whose client
//    left sooner counts for nothing, and no request counts once it has ended;
//  - it failed since its last whole reply and its time behind is over: it is
//    tried with one request at a time (one whose reply has not begun ranks it
//    behind), so a provider still failing costs one request, not a burst.
// Among the providers that rank behind, the one whose trouble is oldest comes
// first: a provider that has just failed is never chosen before one whose
// failure is older, and a request quiet now is trouble now.
//
// No request is sent again for any of it. The owner keeps its requests in
// flight (this holds no copy of them) and hands each relay step here; one
// standing per network, on its owner's executor (or under its lock).
#include <chrono>
#include <functional>
#include <map>
#include <optional>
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
// A request waits for its reply's first byte (or next piece) this many times
// as long as the provider's replies usually take, and at least kStallFloor, at
// most kStallCeiling, before its provider counts as stalled.
inline constexpr int kStallFactor = 4;
inline constexpr std::chrono::seconds kStallFloor{4};
inline constexpr std::chrono::seconds kStallCeiling{60};

// Whether an error that ended a request was caused by its provider's server
// (or inference vault): `server_prefixes` are the provider's words that
// introduce its server's failure on this transport ("Upstream error: ", say).
bool server_caused_failure(std::string_view error, const std::vector<std::string>& server_prefixes);

// The providers that rank behind, each with the time of its latest trouble
// (the oldest comes first among them).
using ProvidersBehind = std::map<std::string, std::chrono::steady_clock::time_point>;

class ProviderStanding {
 public:
  using Clock = std::chrono::steady_clock;
  using Behind = ProvidersBehind;

  // `label` begins its console lines ("Swarm <id>", "Cluster <id>").
  ProviderStanding(std::string label, std::vector<std::string> server_prefixes);

  // A relay step of `reply` was applied at `now`: the request's progress
  // (first and latest byte, gaps) is kept, and what its beginning, its pieces
  // and its end tell of its provider is taken.
  void take_step(RelayedReply& reply, const RelayStep& step, Clock::time_point now);

  // How long a request to `provider` may wait for its reply to begin (or,
  // once it has, for its next piece) before the provider counts as stalled.
  Clock::duration stall_bound(const std::string& provider, bool streamed = false) const;
  Clock::duration quiet_bound(const std::string& provider) const;

  // The providers that rank behind at `now`, given the requests in flight
  // (sent and not ended): those whose server failed lately, those with a
  // request among `in_flight` gone quiet past its bound (trouble now), and
  // those tried again after failing whose trial has not begun. A provider
  // newly passed over for a quiet request is told on a line.
  Behind ranked_behind(Clock::time_point now, const std::vector<const RelayedReply*>& in_flight);

  // Forgets the providers `gone` names (no longer members).
  void forget_if(const std::function<bool(const std::string&)>& gone);

 private:
  struct Record {
    // How long its replies usually take to begin (moving averages), whole
    // and streamed.
    std::optional<Clock::duration> usual_first_byte[2];
    // The usual gap between the pieces of its replies that came whole.
    std::optional<Clock::duration> usual_gap;
    // Behind for its failures until then.
    std::optional<Clock::time_point> behind_until;
    // Its last time behind (zero: it has not failed since its last whole reply).
    Clock::duration last_behind{0};
    // When it last failed.
    Clock::time_point last_failure{};
  };
  // How long `reply` has gone quiet at `now`, and the bound it may.
  struct Quiet {
    Clock::duration silence;
    Clock::duration bound;
    bool past() const { return silence >= bound; }
  };
  Quiet quiet_of(const RelayedReply& reply, Clock::time_point now) const;
  void take_failure(const RelayedReply& reply, std::string_view why, Clock::time_point now);
  // A quiet request of `provider` that is told went on or ended.
  void untell(const RelayedReply& reply, Clock::time_point now, bool ended);

  std::string label_;
  std::vector<std::string> server_prefixes_;
  std::map<std::string, Record> records_;
  // The quiet requests already told, by provider.
  std::map<std::string, std::string> told_stalls_;
};

}  // namespace zurera
