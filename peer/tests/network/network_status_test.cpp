// The per-membership status records: connection counts, session states,
// schedule fields, thermal pause, and the catalog's lists.
#include <gtest/gtest.h>

#include "network/view_builders.hpp"
#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/local_zone.hpp"

namespace zurera {
namespace {

// The connection table is laid out for counting: c1 has one outbound and two inbound peers, s1 has
// one outbound peer. Peer "e" belongs to a cluster named "s1" and must not count for the swarm of
// the same id.
class NetworkStatusTest : public ::testing::Test {
 protected:
  // Schedules are read in local time, so the zone is pinned for the whole test; otherwise the
  // expected times would depend on the machine.
  test::ScopedZone zone_{test::kCentralEurope};
  std::int64_t noon_ = test::utc(2026, 7, 1, 10, 0);  // 12:00 CEST
  ClientConfig config_;
  ConnectionTable connections_ = {
      {"a", {"c1", std::nullopt, ConnectionDirection::outbound}},
      {"b", {"c1", std::nullopt, ConnectionDirection::inbound}},
      {"c", {"c1", std::nullopt, ConnectionDirection::inbound}},
      {"d", {std::nullopt, "s1", ConnectionDirection::outbound}},
      {"e", {"s1", std::nullopt, ConnectionDirection::outbound}},  // a cluster that shares the swarm's id
  };
};

TEST_F(NetworkStatusTest, ClusterRecords) {
  auto c1 = test::cluster("c1");
  c1.name = "Lab";
  c1.visibility = "public";
  c1.schedule_enabled = true;
  auto c2 = test::cluster("c2");
  c2.accepting_jobs = false;
  c2.connected = false;
  auto c3 = test::cluster("c3");
  // After the connections come the session states, the last errors and whether the thermal guard
  // is active. c3 has no session state on purpose, and c1 carries an old error although it is
  // connected.
  auto views = build_cluster_runtime_views({c1, c2, c3}, connections_, {{"c1", true}, {"c2", false}},
                                           {{"c1", "old"}, {"c2", "refused"}, {"c3", std::nullopt}}, true,
                                           config_, noon_);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].cluster_id, "c1");
  EXPECT_EQ(views[0].name, "Lab");
  EXPECT_EQ(views[0].visibility, "public");
  EXPECT_TRUE(views[0].lobby_connected);
  EXPECT_EQ(views[0].outbound_peers, 1u);
  EXPECT_EQ(views[0].inbound_peers, 2u);
  EXPECT_EQ(views[0].last_error, std::nullopt);  // connected: no error shown
  // At noon the next change is the window's end, 17:00 CEST, which is 15:00 UTC.
  EXPECT_EQ(views[0].schedule, (ScheduleStatus{test::utc(2026, 7, 1, 15, 0), "09:00", "17:00", true, true}));
  EXPECT_TRUE(views[0].accepting_jobs);
  EXPECT_FALSE(views[0].thermal_paused);  // guard active, accepting_jobs unset

  EXPECT_FALSE(views[1].lobby_connected);
  EXPECT_EQ(views[1].last_error, "refused");
  EXPECT_FALSE(views[1].accepting_jobs);
  EXPECT_FALSE(views[1].connected);
  EXPECT_TRUE(views[1].thermal_paused);  // guard active, accepting_jobs false
  EXPECT_EQ(views[1].outbound_peers + views[1].inbound_peers, 0u);

  EXPECT_FALSE(views[2].lobby_connected);  // no session state
  EXPECT_EQ(views[2].last_error, std::nullopt);
  // Without a schedule there are no times to show, and the last flag is still true.
  EXPECT_EQ(views[2].schedule, (ScheduleStatus{std::nullopt, std::nullopt, std::nullopt, false, true}));
}

TEST_F(NetworkStatusTest, SwarmRecords) {
  auto s1 = test::swarm("s1", "t");
  // Not accepting jobs counts as a thermal pause only while the guard is active; here it is not,
  // unlike for c2 in the cluster test.
  s1.accepting_jobs = false;
  auto s2 = test::swarm("s2", "t");
  auto views = build_swarm_runtime_views({s1, s2}, connections_, {{"s1", true}}, false, config_, noon_);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_TRUE(views[0].p2p_connected);
  // Would be 2 if the cluster connection of peer "e" were matched by id alone.
  EXPECT_EQ(views[0].outbound_peers, 1u);
  EXPECT_EQ(views[0].inbound_peers, 0u);
  EXPECT_FALSE(views[0].thermal_paused);  // guard not active
  EXPECT_FALSE(views[1].p2p_connected);
  EXPECT_EQ(views[1].name, std::nullopt);
  EXPECT_FALSE(views[1].network_models);
}

TEST_F(NetworkStatusTest, SwarmViewsKeepTheManagersRecordsAndFillTheRest) {
  auto s1 = test::swarm("s1", "t");
  auto s2 = test::swarm("s2", "t");
  s2.connected = false;
  s2.schedule_enabled = true;
  SwarmStatusView running;
  running.swarm_id = "s1";
  running.p2p_connected = true;
  // Differs from the one connection in the table, so a 7 in the result proves that the manager's
  // record was kept and not rebuilt.
  running.outbound_peers = 7;
  SwarmStatusView gone;
  gone.swarm_id = "s9";

  // The result follows the configuration, not the manager's list: s9 is no longer configured and
  // drops out, s1 keeps its record, and s2, which the manager does not report, is filled in from
  // its configuration.
  auto views = build_swarm_views({s1, s2}, {gone, running}, config_, noon_);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].outbound_peers, 7u);
  EXPECT_TRUE(views[0].p2p_connected);
  EXPECT_EQ(views[1].swarm_id, "s2");
  EXPECT_FALSE(views[1].p2p_connected);
  EXPECT_FALSE(views[1].connected);
  EXPECT_EQ(views[1].schedule.start, "09:00");

  // With no records from the manager, each configured swarm still gets an entry, shown as not
  // connected.
  auto fresh = build_swarm_views({s1, s2}, {}, config_, noon_);
  EXPECT_EQ(fresh.size(), 2u);
  EXPECT_FALSE(fresh[0].p2p_connected);
}

TEST_F(NetworkStatusTest, RecordsTakeTheirNetworksListFromARebuild) {
  std::vector<ClusterStatusView> clusters(2);
  clusters[0].cluster_id = "c1";
  clusters[1].cluster_id = "c2";
  // c2 starts with a list but is absent from the maps below, so applying the snapshot must clear
  // it rather than leave the old one.
  clusters[1].network_models = std::make_shared<const ModelList>(ModelList{Json{{"name", "stale"}}});
  std::vector<SwarmStatusView> swarms(1);
  swarms[0].swarm_id = "s1";
  NetworkModelMaps maps;
  maps.cluster_models["c1"] = std::make_shared<const ModelList>(ModelList{Json{{"name", "m"}}});
  // An empty list is still a list: s1 must end up with this non-null pointer, unlike c2, which
  // ends with none.
  maps.swarm_models["s1"] = std::make_shared<const ModelList>();
  rebuild_network_catalog(
      maps, [&](CatalogSnapshot snapshot) { apply_network_models(clusters, swarms, snapshot); });
  // Compares pointers, not contents: the record shares the very list held in the maps instead of a
  // copy.
  EXPECT_EQ(clusters[0].network_models, maps.cluster_models["c1"]);
  EXPECT_FALSE(clusters[1].network_models);
  EXPECT_EQ(swarms[0].network_models, maps.swarm_models["s1"]);
}

}  // namespace
}  // namespace zurera
