// A peer's traffic figures and warning codes from the request tracker's record.
#include <gtest/gtest.h>

#include "network/request_stats.hpp"

namespace zurera {
namespace {

// All ages in these tests are taken back from this fixed second; it is large enough that `kNow -
// 120` cannot wrap the unsigned type.
constexpr std::uint64_t kNow = 1'000'000;

// Builds the tracker's record by hand with a single peer, so the figures depend only on the fields
// a test sets and on the time it passes in.
TrackedRequests one_peer(PeerRequestRecord record) {
  TrackedRequests tracked;
  tracked.peers["p"] = std::move(record);
  return tracked;
}

// Every start gets the same second, because the rate counts the entries inside the window and not
// their spacing.
std::deque<std::uint64_t> starts(std::size_t count, std::uint64_t at = kNow) {
  return std::deque<std::uint64_t>(count, at);
}

TEST(RequestStats, WarningCodes) {
  // The total grows with the count, so the average stays at 200,000 ms. Two and three such
  // requests differ only in number, which shows that a slow average needs three requests before it
  // warns.
  auto slow = [](std::uint32_t requests) {
    PeerRequestRecord record;
    record.total_requests = requests;
    record.durations_counted = requests;
    record.total_duration_ms = 200'000ULL * requests;
    return record;
  };
  auto outcomes = [](std::deque<bool> list) {
    PeerRequestRecord record;
    record.outcomes = std::move(list);
    return record;
  };
  PeerRequestRecord everything = slow(3);
  everything.request_starts = starts(31);
  everything.token_mismatches = 1;
  everything.latest_request_bytes = 409'601;
  everything.outcomes = {false, false, true};
  struct Case {
    std::string name;
    PeerRequestRecord record;
    std::vector<std::string> warnings;
  };
  // The cases sit on both sides of each limit: 30 starts pass and 31 warn, 409,600 bytes pass and
  // one more warns. A failure share needs three outcomes: one of two is half and stays silent, two
  // of four is also half and warns.
  const std::vector<Case> cases = {
      {"30 starts in the window", PeerRequestRecord{.request_starts = starts(30)}, {}},
      {"31 starts in the window", PeerRequestRecord{.request_starts = starts(31)}, {"high_request_rate"}},
      {"31 starts, one outside the window",
       [] {
         PeerRequestRecord record{.request_starts = starts(30)};
         // The 31st start is 61 seconds old and goes to the front, keeping the oldest first. Only
         // the 30 others count.
         record.request_starts.push_front(kNow - 61);
         return record;
       }(),
       {}},
      {"one token mismatch", PeerRequestRecord{.token_mismatches = 1}, {"token_mismatch"}},
      {"409,600 bytes", PeerRequestRecord{.latest_request_bytes = 409'600}, {}},
      {"409,601 bytes", PeerRequestRecord{.latest_request_bytes = 409'601}, {"large_payload"}},
      {"two slow requests", slow(2), {}},
      {"three slow requests", slow(3), {"slow_response"}},
      {"two outcomes, one failed", outcomes({true, false}), {}},
      {"one of three failed", outcomes({true, true, false}), {}},
      {"two of three failed", outcomes({true, false, false}), {"high_error_rate"}},
      {"half of four failed", outcomes({true, true, false, false}), {"high_error_rate"}},
      {"all five, in order",
       everything,
       {"high_request_rate", "token_mismatch", "large_payload", "slow_response", "high_error_rate"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_peer_request_stats(one_peer(c.record), "p", 0, kNow).warnings, c.warnings) << c.name;
  }
}

TEST(RequestStats, FiguresOfTheWindowAndTheTotals) {
  PeerRequestRecord record;
  // The window includes its first second: the entry 60 seconds old counts, the one 120 seconds old
  // does not, giving (60 + 120) / 60 = 3.0. With the time set to 30 below, all three count: 780 /
  // 60 = 13.0.
  record.token_events = {{kNow - 120, 600}, {kNow - 60, 60}, {kNow - 5, 120}};
  record.request_starts = {kNow - 61, kNow - 60, kNow};
  record.session_tokens = 780;
  // The average is a whole number rounded down: 1001 / 2 gives 500.
  record.total_duration_ms = 1001;
  record.durations_counted = 2;
  record.total_requests = 2;
  record.active_requests = 1;
  record.errors = 4;
  record.bytes_sent = 10;
  record.bytes_received = 20;
  record.last_model = "m";
  const auto view = update_peer_request_stats(one_peer(record), "p", 99, kNow);
  EXPECT_DOUBLE_EQ(view.tokens_per_sec, 3.0);  // 180 tokens at or after the window's start
  EXPECT_DOUBLE_EQ(view.requests_per_min, 2.0);
  EXPECT_EQ(view.avg_duration_ms, 500u);
  EXPECT_EQ(view.lifetime_tokens, 99u);
  EXPECT_EQ(view.session_tokens, 780u);
  EXPECT_EQ(view.error_count, 4u);
  EXPECT_EQ(view.active_requests, 1u);
  EXPECT_EQ(view.last_model, "m");

  // Before the first minute of the epoch every entry is inside the window.
  EXPECT_DOUBLE_EQ(update_peer_request_stats(one_peer(record), "p", 0, 30).tokens_per_sec, 13.0);
  // A peer without a record: zeros and the lifetime total.
  TokenStatsView unknown;
  unknown.lifetime_tokens = 7;
  EXPECT_EQ(update_peer_request_stats(one_peer(record), "other", 7, kNow), unknown);
}

TEST(RequestStats, TokensOfAStreamingRequestCountOnceInTheWindow) {
  RequestRateTracker tracker;
  tracker.track_request_start("r1", "p", "m", 100);
  // The last argument is a running total. After 30 and 60 the window holds 60 tokens, so the rate
  // is 60 / 60 = 1.0; adding the chunks up would give 1.5.
  tracker.track_request_chunk("r1", 10, 30);
  tracker.track_request_chunk("r1", 10, 60);
  // The tracker is given no clock here, so the time to compare with comes from the system clock,
  // in seconds.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto streaming =
      tracker.read([&](const TrackedRequests& t) { return update_peer_request_stats(t, "p", 0, now); });
  EXPECT_DOUBLE_EQ(streaming.tokens_per_sec, 1.0);
  EXPECT_EQ(streaming.active_requests, 1u);
  // The final 90 replaces the streamed 60 instead of joining it: 90 / 60 = 1.5, not 2.5. The
  // received bytes likewise end at the 50 given here.
  tracker.track_request_finish("r1", 90, 50);
  const auto done =
      tracker.read([&](const TrackedRequests& t) { return update_peer_request_stats(t, "p", 0, now); });
  EXPECT_DOUBLE_EQ(done.tokens_per_sec, 1.5);
  EXPECT_EQ(done.bytes_received, 50u);
  EXPECT_EQ(done.bytes_sent, 100u);
  EXPECT_EQ(done.session_tokens, 90u);
  EXPECT_EQ(done.active_requests, 0u);
  EXPECT_EQ(done.total_requests, 1u);
}

}  // namespace
}  // namespace zurera
