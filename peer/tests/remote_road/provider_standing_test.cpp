// How a consumer ranks its providers from what their replies showed: which
// endings are their servers' failures, how long a failing provider stays
// behind (longer each time it fails again at once), when a request that waits
// for its reply's first byte or next piece puts its provider behind, what a
// client that gives up tells, how a provider that failed is tried again, and
// which of the providers behind comes first. The steps come from the
// consumer's own reply relay.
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

std::set<std::string> names(const ProvidersBehind& behind) {
  std::set<std::string> out;
  for (const auto& [provider, since] : behind) out.insert(provider);
  return out;
}

// One piece of `reply` at `at`.
void piece(ProviderStanding& s, RelayedReply& reply, Clock::time_point at) {
  RelayStep step;
  relay_text(reply, kChunk, step);
  s.take_step(reply, step, at);
}

// The end of `reply` at `at`: whole, or (with an error) failed.
void end(ProviderStanding& s, RelayedReply& reply, Clock::time_point at,
         std::optional<std::string> error = std::nullopt) {
  RelayStep step;
  if (error) {
    relay_error(reply, *error, step);
  } else {
    relay_done(reply, step);
  }
  s.take_step(reply, step, at);
}

// The local client of `reply` leaves at `at`.
void client_leaves(ProviderStanding& s, RelayedReply& reply, Clock::time_point at) {
  RelayStep step;
  relay_client_gone(reply, step);
  s.take_step(reply, step, at);
}

RelayedReply request_to(const std::string& provider, Clock::time_point sent_at, int n = 0) {
  RelayedReply reply;
  reply.req_id = provider + "-" + std::to_string(n);
  reply.provider = provider;
  reply.sent_at = sent_at;
  return reply;
}

// A reply of `provider`, sent at `at`: a piece first or not, then the end
// (none: whole, else that error).
void answer(ProviderStanding& s, const std::string& provider, Clock::time_point at, bool a_piece,
            std::optional<std::string> error) {
  RelayedReply reply = request_to(provider, at);
  if (a_piece) piece(s, reply, at);
  end(s, reply, at, std::move(error));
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
        {"near", 0, "Upstream error: No attached server hosts model 'm'"},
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
    for (const auto& ending : c.ends)
      answer(s, ending.provider, start + milliseconds(ending.at), ending.after_first_byte, ending.error);
    EXPECT_EQ(names(s.ranked_behind(start + milliseconds(c.asked_at), {})), c.behind) << c.name;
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
    answer(s, "broken", now, false, k500);
  }
  // Behind 30 s, then 60, 120 and 240 s (the longest) after each first request that failed again.
  EXPECT_EQ(failed_at, (std::vector<int>{0, 30, 90, 210}));

  // One whole reply and it starts afresh.
  const Clock::time_point later = start + seconds(460);
  answer(s, "broken", later, false, std::nullopt);
  answer(s, "broken", later + seconds(1), false, k500);
  EXPECT_TRUE(s.ranked_behind(later + seconds(30), {}).contains("broken"));
  EXPECT_FALSE(s.ranked_behind(later + seconds(31), {}).contains("broken"));

  // A failure long after its last time behind ended starts afresh too.
  answer(s, "broken", later + seconds(31 + 240), false, k500);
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
  EXPECT_EQ(names(s.ranked_behind(start + kStallFloor, {&waiting})), std::set<std::string>{"p"});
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
  EXPECT_EQ(names(slow.ranked_behind(start + seconds(13), {&long_prompt})), std::set<std::string>{"slow"});

  // However slow its replies usually are, a minute without a byte is a stall.
  ProviderStanding glacial = standing();
  RelayedReply hour = request_to("g", start);
  RelayStep whole;
  relay_whole_text(hour, "{}", whole);
  glacial.take_step(hour, whole, start + seconds(3600));
  EXPECT_EQ(glacial.stall_bound("g"), kStallCeiling);

  // A failure before any byte is no beginning: the bound stays as it was.
  ProviderStanding failing = standing();
  answer(failing, "f", start, false, "Upstream error: timeout: no reply head within 300000 ms");
  EXPECT_EQ(failing.stall_bound("f"), kStallFloor);

  // Whole replies that take 3 s say nothing of how soon its streams begin.
  EXPECT_EQ(slow.stall_bound("slow", true), kStallFloor);
}

TEST(ProviderStanding, AReplyThatGoesQuietLongBeyondItsUsualGapsPutsItsProviderBehindUntilItGoesOn) {
  ProviderStanding s = standing();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(s.quiet_bound("p"), kStallFloor) << "no whole reply yet: the floor";

  // Whole replies whose pieces come 2 s apart: a reply may be quiet for 8 s.
  for (int n = 0; n < 12; ++n) {
    RelayedReply reply = request_to("p", start, n);
    for (int k = 0; k < 4; ++k) piece(s, reply, start + seconds(2 * k));
    end(s, reply, start + seconds(6));
  }
  EXPECT_GT(s.quiet_bound("p"), seconds(7));
  EXPECT_LE(s.quiet_bound("p"), seconds(8));

  // A reply whose pieces then stop: behind once it has been quiet 8 s, with
  // trouble now, and no longer once it goes on.
  RelayedReply stuck = request_to("p", start, 50);
  piece(s, stuck, start + seconds(1));
  EXPECT_TRUE(s.ranked_behind(start + seconds(8), {&stuck}).empty());
  const auto quiet = s.ranked_behind(start + seconds(10), {&stuck});
  ASSERT_EQ(names(quiet), std::set<std::string>{"p"});
  EXPECT_EQ(quiet.at("p"), start + seconds(10));
  piece(s, stuck, start + seconds(11));
  EXPECT_TRUE(s.ranked_behind(start + seconds(11), {&stuck}).empty());

  // The gaps of a reply that never came whole teach nothing: a provider
  // whose replies went quiet for a minute before failing keeps its bound.
  ProviderStanding dripping = standing();
  for (int n = 0; n < 5; ++n) {
    RelayedReply reply = request_to("d", start, n);
    piece(dripping, reply, start);
    piece(dripping, reply, start + seconds(60));
    end(dripping, reply, start + seconds(61), "Upstream error: read: end of stream");
  }
  EXPECT_EQ(dripping.quiet_bound("d"), kStallFloor);
}

TEST(ProviderStanding, AClientThatGivesUpOnAQuietRequestCountsAsAFailureOfItsProvider) {
  struct Case {
    std::string name;
    std::vector<int> pieces_at;  // seconds after the request went out
    int left_at;
    bool behind;
  };
  const std::vector<Case> cases = {
      {"left before the stall bound", {}, 3, false},
      {"left after waiting past the stall bound for the first byte", {}, 5, true},
      {"left while its reply flowed", {1, 2, 3, 4, 5}, 5, false},
      {"left after its reply went quiet past the quiet bound", {1}, 6, true},
  };
  for (const auto& c : cases) {
    ProviderStanding s = standing();
    const Clock::time_point start = Clock::now();
    RelayedReply reply = request_to("p", start);
    reply.asked_stream = true;
    for (int at : c.pieces_at) piece(s, reply, start + seconds(at));
    client_leaves(s, reply, start + seconds(c.left_at));
    const Clock::time_point asked = start + seconds(c.left_at + 1);
    EXPECT_EQ(s.ranked_behind(asked, {}).contains("p"), c.behind) << c.name;
    if (c.behind) {
      EXPECT_FALSE(s.ranked_behind(asked + kBehindAfterFailure, {}).contains("p")) << c.name << ": for 30 s";
    }
  }
}

TEST(ProviderStanding, AProviderThatFailedIsTriedWithOneRequestAtATimeUntilOneComesWhole) {
  ProviderStanding s = standing();
  const Clock::time_point start = Clock::now();
  answer(s, "p", start, false, k500);
  const Clock::time_point after = start + kBehindAfterFailure + seconds(1);
  EXPECT_TRUE(s.ranked_behind(after, {}).empty()) << "its time behind is over";

  // Its trial: while its reply has not begun, the provider takes no other request.
  RelayedReply trial = request_to("p", after, 1);
  const auto trying = s.ranked_behind(after + milliseconds(100), {&trial});
  ASSERT_EQ(names(trying), std::set<std::string>{"p"});
  EXPECT_EQ(trying.at("p"), start) << "its trouble is its last failure";
  piece(s, trial, after + milliseconds(200));
  EXPECT_TRUE(s.ranked_behind(after + milliseconds(300), {&trial}).empty());
  end(s, trial, after + seconds(1));

  // Served whole: a request waiting for its first byte no longer holds it back.
  RelayedReply next = request_to("p", after + seconds(2), 2);
  EXPECT_TRUE(s.ranked_behind(after + seconds(3), {&next}).empty());
}

// Two providers of a model, a request every 0.3 s: "mended" failed one chat
// and has been mended since, "broken" fails every chat. The consumer takes
// the first provider that does not rank behind, else the one behind whose
// trouble is oldest.
TEST(ProviderStanding, OfTwoProvidersBehindTheOneThatFailedLongestAgoIsChosen) {
  ProviderStanding s = standing();
  const Clock::time_point start = Clock::now();
  answer(s, "mended", start, false, k500);
  int failed = 1;
  for (int n = 1; n < 20; ++n) {
    const Clock::time_point now = start + milliseconds(300 * n);
    const ProvidersBehind behind = s.ranked_behind(now, {});
    std::string chosen = "mended";
    if (behind.contains("mended")) {
      chosen = "broken";
      if (behind.contains("broken") && behind.at("mended") < behind.at("broken")) chosen = "mended";
    }
    if (chosen == "broken") {
      answer(s, "broken", now, false, k500);
      ++failed;
    } else {
      answer(s, "mended", now, false, std::nullopt);
    }
  }
  EXPECT_LE(failed, 2);
}

}  // namespace
}  // namespace zurera
