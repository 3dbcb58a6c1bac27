// How a consumer ranks its providers from what their replies showed: which
// endings are their servers' failures, how long a failing provider stays
// behind (longer each time it fails again at once), and when a request that
// waits for its reply's first byte puts its provider behind. The steps come
// from the consumer's own reply relay.
#include "remote_road/provider_standing.hpp"

#include <gtest/gtest.h>

#include "network/proxy_limits.hpp"
#include "remote_road/provider_road.hpp"

namespace zurera {
namespace {

using Clock = ProviderStanding::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kPrefix = "Upstream error: ";
const std::string k500 = "Upstream error: upstream 500 Internal Server Error: {\"error\":\"out of memory\"}";
const std::string kChunk = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n";

ProviderStanding standing() {
  return ProviderStanding("Swarm s", {kPrefix, "Zoruz IPC error: "});
}

RelayedReply request_to(const std::string& provider, Clock::time_point sent_at, int n = 0) {
  RelayedReply reply;
  reply.req_id = provider + "-" + std::to_string(n);
  reply.provider = provider;
  reply.sent_at = sent_at;
  return reply;
}

// A reply of `provider`, sent at `at`: `text` first (none: no byte), then the
// end (none: whole, else that error).
void answer(ProviderStanding& s, const std::string& provider, Clock::time_point at,
            std::optional<std::string> text, std::optional<std::string> error) {
  RelayedReply reply = request_to(provider, at);
  if (text) {
    RelayStep step;
    relay_text(reply, *text, step);
    s.take_step(reply, step, at);
  }
  RelayStep end;
  if (error) {
    relay_error(reply, *error, end);
  } else {
    relay_done(reply, end);
  }
  s.take_step(reply, end, at);
}

TEST(ProviderStanding, EveryEndingItsServerCausedRanksAProviderBehindForAWhile) {
  // A request's end at `at` (ms after the first): text first or not, then an
  // error or (none) the whole reply.
  struct End {
    std::string provider;
    int at;
    std::optional<std::string> error;
    bool after_first_byte = false;
  };
  struct Case {
    std::string name;
    std::vector<End> ends;
    int asked_at;  // ms after the first end
    std::set<std::string> behind;
  };
  const std::set<std::string> none;
  const std::set<std::string> near = {"near"};
  const std::vector<Case> cases = {
      {"nothing failed", {}, 0, none},
      {"a 5xx", {{"near", 0, k500}}, 1, near},
      {"a 503", {{"near", 0, "Upstream error: upstream 503 Service Unavailable: loading"}}, 1, near},
      {"a first-byte time-out",
       {{"near", 0, "Upstream error: timeout: no reply head within 300000 ms"}},
       1,
       near},
      {"the whole request's time-out",
       {{"near", 0, "Upstream error: timeout: request took longer than 3600000 ms"}},
       1,
       near},
      {"a cut before any byte", {{"near", 0, "Upstream error: read: end of stream"}}, 1, near},
      {"a cut while the server takes the request",
       {{"near", 0, "Upstream error: write: Broken pipe"}},
       1,
       near},
      {"a stream cut after its first event",
       {{"near", 0, "Upstream error: read: end of stream", true}},
       1,
       near},
      {"a 200 that is not JSON",
       {{"near", 0, "Upstream error: LLM server reply is not JSON: unexpected character at byte 0"}},
       1,
       near},
      {"a stream without an event",
       {{"near", 0, "Upstream error: LLM server stream carried no event"}},
       1,
       near},
      {"a server the provider cannot reach (no other provider took the request)",
       {{"near", 0, "Upstream error: connect: Connection refused"}},
       1,
       near},
      {"its inference vault failed", {{"near", 0, "Zoruz IPC error: read: end of stream"}}, 1, near},
      {"its reply went silent", {{"near", 0, std::string(kRemoteReplyTimeoutText)}}, 1, near},
      {"a 4xx is the request's",
       {{"near", 0, "Upstream error: upstream 400 Bad Request: temperature must be at most 2"}},
       1,
       none},
      {"a 501 speaks of the request",
       {{"near", 0, "Upstream error: upstream 501 Not Implemented: no"}},
       1,
       none},
      {"the provider's own refusals",
       {{"near", 0, std::string(kRoadMaintenanceText)},
        {"near", 0, std::string(kRoadBlockedText)},
        {"near", 0, "Upstream error: path not allowed: /api/pull"},
        {"near", 0, "Upstream error: request body must be a JSON object"},
        {"near", 0, "Swarm proxy request failed: failed to dial the peer: refused"},
        {"near", 0, "Provider near disconnected before its reply was complete"}},
       1,
       none},
      {"still behind just before the while ends", {{"near", 0, k500}}, 29'999, near},
      {"the while ends", {{"near", 0, k500}}, 30'000, none},
      {"the while runs from the last failure", {{"near", 0, k500}, {"near", 20'000, k500}}, 45'000, near},
      {"serving one whole ends it", {{"near", 0, k500}, {"near", 1'000, std::nullopt}}, 2'000, none},
      {"a whole reply of another ends nothing",
       {{"near", 0, k500}, {"far", 1'000, std::nullopt}},
       2'000,
       near},
  };
  for (const auto& c : cases) {
    ProviderStanding s = standing();
    const Clock::time_point start = Clock::now();
    for (const auto& end : c.ends) {
      std::optional<std::string> text;
      if (end.after_first_byte) text = kChunk;
      answer(s, end.provider, start + milliseconds(end.at), text, end.error);
    }
    EXPECT_EQ(s.ranked_behind(start + milliseconds(c.asked_at), {}), c.behind) << c.name;
  }
}

// A consumer asks for a model every second for five minutes; one of its two
// providers is broken throughout and fails each request it gets at once. It
// gets a request whenever it does not rank behind.
TEST(ProviderStanding, ABrokenProviderCostsFewerRequestsTheLongerItStaysBroken) {
  ProviderStanding s = standing();
  const Clock::time_point start = Clock::now();
  std::vector<int> failed_at;
  for (int second = 0; second < 300; ++second) {
    const Clock::time_point now = start + seconds(second);
    if (s.ranked_behind(now, {}).contains("broken")) continue;
    failed_at.push_back(second);
    answer(s, "broken", now, std::nullopt, k500);
  }
  // Behind 30 s, then 60, 120 and 240 s (the longest) after each first request that failed again.
  EXPECT_EQ(failed_at, (std::vector<int>{0, 30, 90, 210}));

  // One whole reply and it starts afresh.
  const Clock::time_point later = start + seconds(460);
  answer(s, "broken", later, std::nullopt, std::nullopt);
  answer(s, "broken", later + seconds(1), std::nullopt, k500);
  EXPECT_TRUE(s.ranked_behind(later + seconds(30), {}).contains("broken"));
  EXPECT_FALSE(s.ranked_behind(later + seconds(31), {}).contains("broken"));

  // A failure long after its last time behind ended starts afresh too.
  answer(s, "broken", later + seconds(31 + 240), std::nullopt, k500);
  EXPECT_FALSE(s.ranked_behind(later + seconds(31 + 240 + 30), {}).contains("broken"));
}

TEST(ProviderStanding, ARequestWaitingForItsFirstByteLongBeyondTheUsualPutsItsProviderBehind) {
  ProviderStanding s = standing();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(s.stall_bound("p"), kStallFloor) << "no reply yet: the floor";

  // Replies that begin after 0.5 s: the bound stays the floor.
  for (int n = 0; n < 3; ++n) {
    RelayedReply reply = request_to("p", start);
    RelayStep step;
    relay_text(reply, kChunk, step);
    s.take_step(reply, step, start + milliseconds(500));
  }
  EXPECT_EQ(s.stall_bound("p"), kStallFloor);

  RelayedReply waiting = request_to("p", start, 7);
  EXPECT_TRUE(s.ranked_behind(start + milliseconds(3'999), {&waiting}).empty());
  EXPECT_EQ(s.ranked_behind(start + kStallFloor, {&waiting}), std::set<std::string>{"p"});
  // Its reply begins: no longer waiting, no longer behind; and it failed nothing.
  RelayStep step;
  relay_text(waiting, kChunk, step);
  s.take_step(waiting, step, start + seconds(5));
  EXPECT_TRUE(s.ranked_behind(start + seconds(5), {}).empty());

  // Replies that usually take 3 s to begin: a request waits four times that.
  ProviderStanding slow = standing();
  for (int n = 0; n < 12; ++n) {
    RelayedReply reply = request_to("slow", start);
    RelayStep first;
    relay_whole_text(reply, "{}", first);
    slow.take_step(reply, first, start + seconds(3));
  }
  const auto bound = std::chrono::duration_cast<milliseconds>(slow.stall_bound("slow"));
  EXPECT_GT(bound, milliseconds(11'000));
  EXPECT_LE(bound, milliseconds(12'000));
  RelayedReply long_prompt = request_to("slow", start, 99);
  EXPECT_TRUE(slow.ranked_behind(start + seconds(10), {&long_prompt}).empty());
  EXPECT_EQ(slow.ranked_behind(start + seconds(13), {&long_prompt}), std::set<std::string>{"slow"});

  // However slow its replies usually are, a minute without a byte is a stall.
  ProviderStanding glacial = standing();
  RelayedReply hour = request_to("g", start);
  RelayStep whole;
  relay_whole_text(hour, "{}", whole);
  glacial.take_step(hour, whole, start + seconds(3600));
  EXPECT_EQ(glacial.stall_bound("g"), kStallCeiling);

  // A failure before any byte is no beginning: the bound stays as it was.
  ProviderStanding failing = standing();
  answer(failing, "f", start, std::nullopt, "Upstream error: timeout: no reply head within 300000 ms");
  EXPECT_EQ(failing.stall_bound("f"), kStallFloor);
}

}  // namespace
}  // namespace zurera
