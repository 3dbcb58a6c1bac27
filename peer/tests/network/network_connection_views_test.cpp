// The connection views built from the connection table, and what the request
// tracker keeps of a peer until it is forgotten.
#include <gtest/gtest.h>

#include "network/connection_views.hpp"
#include "platform/core/unix_clock.hpp"

namespace zurera {
namespace {

using namespace std::chrono_literals;

// Builds connection views from table records, then brings their ages and traffic figures up to
// date, and checks what the request tracker holds for a peer. A view takes its name from the
// record or, if that is empty, from the part of the key before the @, and its age in whole seconds
// from the time in the inputs. Without tracker state a view has no stats; with it,
// build_connection_views runs inside tracker.read(). Views are built first and then refreshed in
// place by refresh_connection_ages and refresh_connection_stats, so tests can move the clock or
// the tracker between the two.
TEST(ConnectionViews, OneViewPerRecordWithDirectionAgeAndBlockedFlag) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::string name;
    std::string key;
    ConnectionRecord record;
    ConnectionView expected;
  };
  const std::vector<Case> cases = {
      {"swarm peer dialled by us, 90.7 s old",
       "peer-a@swarm:s1",
       {.cluster_id = std::nullopt,
        .swarm_id = "s1",
        .direction = ConnectionDirection::outbound,
        .peer_id = "peer-a",
        .connected_at = now - 90700ms,
        .attestation_flags = 0,
        .data_channel_open = true},
       {.peer_id = "peer-a",
        .cluster_id = std::nullopt,
        .swarm_id = "s1",
        .direction = "outbound",
        .since_secs = 90,
        .connected_at = now - 90700ms,
        .data_channel_open = true,
        .blocked = false,
        .attestation_flags = 0,
        .stats = std::nullopt}},
      {"blocked cluster peer named by its key, from the future",
       "peer-b@cluster:c1",
       {.cluster_id = "c1",
        .swarm_id = std::nullopt,
        .direction = ConnectionDirection::inbound,
        .peer_id = "",
        .connected_at = now + 5s,
        .attestation_flags = 3,
        .data_channel_open = false},
       {.peer_id = "peer-b",
        .cluster_id = "c1",
        .swarm_id = std::nullopt,
        .direction = "inbound",
        .since_secs = 0,
        .connected_at = now + 5s,
        .data_channel_open = false,
        .blocked = true,
        .attestation_flags = 3,
        .stats = std::nullopt}},
  };
  ConnectionViewInputs inputs;
  inputs.blocked = {"peer-b"};
  // The records' connect times are offsets from this same reading, so ages are exact however
  // slowly the test runs: 90.7 s is cut to 90, and 5 s in the future becomes 0.
  inputs.now = now;
  for (const auto& c : cases) {
    // The null tracker state is why both expected views have no stats.
    const auto views = build_connection_views({{c.key, c.record}}, inputs, nullptr);
    ASSERT_EQ(views.size(), 1u) << c.name;
    EXPECT_EQ(views.front(), c.expected) << c.name;
  }
}

// A view is built once, when a connection opens or closes; its age follows
// every later read.
TEST(ConnectionViews, AgesFollowTheClockAfterTheViewsWereBuilt) {
  const auto now = std::chrono::steady_clock::now();
  ConnectionViewInputs inputs;
  inputs.now = now;
  // Connected 2.5 s before now, so the cut to whole seconds shows: 2 at first, and 5 after three
  // more seconds, when the true age is 5.5 s.
  ConnectionRecord record{.cluster_id = std::nullopt,
                          .swarm_id = "s1",
                          .direction = ConnectionDirection::inbound,
                          .peer_id = "peer-a",
                          .connected_at = now - 2500ms,
                          .attestation_flags = 0,
                          .data_channel_open = true};
  auto views = build_connection_views({{"peer-a@swarm:s1", record}}, inputs, nullptr);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].since_secs, 2u);
  refresh_connection_ages(views, now + 3s);
  EXPECT_EQ(views[0].since_secs, 5u);
  refresh_connection_ages(views, now - 10s);  // a clock read before the connection: no age, no wrap
  EXPECT_EQ(views[0].since_secs, 0u);
}

TEST(ConnectionViews, TrafficFiguresWithTheStoredLifetimeTotal) {
  RequestRateTracker tracker;
  // This one request supplies both the active count of 1 and, through its payload size, the
  // large_payload warning expected for peer-a.
  tracker.track_request_start("r1", "peer-a", "llama", 409'601);
  ConnectionViewInputs inputs;
  // Lifetime totals come from the inputs and not from the tracker; peer-b has no stored total and
  // therefore reads 0.
  inputs.lifetime_tokens = {{"peer-a", 1234}};
  inputs.now = std::chrono::steady_clock::now();
  inputs.now_unix = 2'000'000'000;
  const ConnectionTable table = {
      {"peer-a@swarm:s1", ConnectionRecord{.cluster_id = std::nullopt,
                                           .swarm_id = "s1",
                                           .direction = ConnectionDirection::inbound,
                                           .peer_id = "peer-a"}},
      {"peer-b@swarm:s1", ConnectionRecord{.cluster_id = std::nullopt,
                                           .swarm_id = "s1",
                                           .direction = ConnectionDirection::inbound,
                                           .peer_id = "peer-b"}}};
  // The tracked state is used only inside the callback, and the finished views are returned out of
  // it.
  const auto views = tracker.read(
      [&](const TrackedRequests& tracked) { return build_connection_views(table, inputs, &tracked); });
  ASSERT_EQ(views.size(), 2u);
  // Views are matched by peer id, so the test does not depend on the order in which the table is
  // walked. peer-b made no request but still gets stats, because tracker state was passed.
  for (const auto& view : views) {
    ASSERT_TRUE(view.stats) << view.peer_id;
    if (view.peer_id == "peer-a") {
      EXPECT_EQ(view.stats->lifetime_tokens, 1234u);
      EXPECT_EQ(view.stats->active_requests, 1u);
      EXPECT_EQ(view.stats->warnings, std::vector<std::string>{"large_payload"});
    } else {
      EXPECT_EQ(view.stats->lifetime_tokens, 0u);
      EXPECT_TRUE(view.stats->warnings.empty());
    }
  }
}

TEST(ConnectionViews, TheStatusTakesTheFiguresAfreshKeepingTheLifetimeTotal) {
  RequestRateTracker tracker;
  std::vector<ConnectionView> views(2);
  views[0].peer_id = "peer-a";
  views[0].stats.emplace();
  // The tracker is never told about this 99, so it can only survive if the refresh carries it over
  // from the old stats.
  views[0].stats->lifetime_tokens = 99;
  views[1].peer_id = "peer-b";  // built without figures
  tracker.track_request_start("r1", "peer-a", "llama", 10);
  // The chunk reports 30 bytes and 4 tokens while the request runs; the finish then gives the
  // final figures, 18 tokens and 30 bytes.
  tracker.track_request_chunk("r1", 30, 4);
  tracker.track_request_finish("r1", 18, 30);
  refresh_connection_stats(views, tracker, unix_seconds_now());
  ASSERT_TRUE(views[0].stats && views[1].stats);
  EXPECT_EQ(views[0].stats->total_requests, 1u);
  // The final figures stand in for the chunk's and are not added to them: 18 tokens instead of 22,
  // and 30 bytes received instead of 60. The 10 bytes sent come from the start call.
  EXPECT_EQ(views[0].stats->session_tokens, 18u);
  EXPECT_EQ(views[0].stats->bytes_sent, 10u);
  EXPECT_EQ(views[0].stats->bytes_received, 30u);
  EXPECT_EQ(views[0].stats->lifetime_tokens, 99u);
  // A view that had no stats is given them by the refresh, with zeros for a peer the tracker has
  // not seen.
  EXPECT_EQ(views[1].stats->total_requests, 0u);
}

TEST(RequestTracker, AForgottenPeerLosesItsRecordAndItsActiveRequests) {
  RequestRateTracker tracker;
  tracker.track_request_start("r1", "peer-a", "llama", 100);
  tracker.track_request_start("r2", "peer-b", "llama", 100);
  // The second request of peer-a is started after one of peer-b, so forgetting has to find all of
  // a peer's requests and not just the first, and has to leave r2 alone.
  tracker.track_request_start("r3", "peer-a", "llama", 100);
  tracker.count_mismatch("peer-a");
  tracker.forget_tracked_peer("peer-a");
  tracker.read([](const TrackedRequests& state) {
    EXPECT_FALSE(state.peers.contains("peer-a"));
    EXPECT_TRUE(state.peers.contains("peer-b"));
    EXPECT_EQ(state.active.size(), 1u);
    EXPECT_TRUE(state.active.contains("r2"));
  });
  // A request of the forgotten peer that ends later leaves no record behind.
  tracker.track_request_finish("r1", 10, 10);
  // The finish call refers to a request that went away with its peer. It must be ignored, since
  // creating a record for it would bring the forgotten peer back.
  tracker.read([](const TrackedRequests& state) { EXPECT_FALSE(state.peers.contains("peer-a")); });
}

}  // namespace
}  // namespace zurera
