/*
 * Checks how swarm and cluster memberships are merged into a ClientConfig, looked up, newly made
 * and built from a lobby reply. The upsert cases store an entry, apply an update that also differs
 * in fields that must not move, and compare the whole struct with a copy of the stored entry in
 * which just the expected fields were changed. A stray write to any compared field therefore fails
 * the test. The lobby cases go from JSON text to a membership and back to text, and also fix the
 * exact wording of parse errors.
 */
#include "config/membership_ops.hpp"

#include <gtest/gtest.h>

#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/json/json.hpp"

namespace zurera {
namespace {

using test::cluster;
using test::swarm;

TEST(MembershipOps, SwarmUpsertUpdatesOnlyNameTokenAndBootnodes) {
  ClientConfig c;
  SwarmMembership stored = swarm("w1", "old-token");
  stored.name = "first";
  stored.bootnodes = {"/ip4/1.1.1.1/tcp/1", "/ip4/2.2.2.2/tcp/2"};
  stored.accepting_jobs = false;
  stored.schedule_enabled = true;
  c.swarms = {stored, swarm("w2", "other")};

  upsert_swarm_membership(c, swarm("w1", ""));  // nothing to take over
  EXPECT_EQ(c.swarms[0], stored);

  SwarmMembership update = swarm("w1", "new-token");
  update.bootnodes = {"/ip4/3.3.3.3/tcp/3"};
  // These two flags differ from the stored entry on purpose: want starts from stored, so an upsert
  // that copied either of them would break the equality.
  update.accepting_jobs = true;
  update.require_tee = true;
  upsert_swarm_membership(c, update);
  SwarmMembership want = stored;
  want.p2p_token = "new-token";
  // The new list replaces the stored one: two addresses become one, with no merging.
  want.bootnodes = {"/ip4/3.3.3.3/tcp/3"};
  EXPECT_EQ(c.swarms[0], want);
  EXPECT_EQ(c.swarms.size(), 2u);

  upsert_swarm_membership(c, swarm("W1", "t"));  // byte compare: a new membership
  ASSERT_EQ(c.swarms.size(), 3u);
  EXPECT_EQ(c.swarms[2].swarm_id, "W1");
}

TEST(MembershipOps, ClusterUpsertKeepsSecretsAndFlags) {
  ClientConfig c;
  ClusterMembership stored = cluster("c1");
  stored.room_secret = "s1";
  stored.cluster_password = "s1";
  stored.connected = false;
  c.clusters = {stored};
  ClusterMembership update = cluster("c1");
  update.name = "Europe";
  update.visibility = "private";
  // Both secrets and connected differ from the stored values, yet want keeps "s1" and false. For a
  // known cluster id, just name and visibility are taken over.
  update.room_secret = "s2";
  update.cluster_password = "s2";
  update.connected = true;
  upsert_cluster_membership(c, update);
  ASSERT_EQ(c.clusters.size(), 1u);
  ClusterMembership want = stored;
  want.name = "Europe";
  want.visibility = "private";
  EXPECT_EQ(c.clusters[0], want);
  upsert_cluster_membership(c, cluster("c2"));
  EXPECT_EQ(c.clusters.size(), 2u);
}

TEST(MembershipOps, DuplicateIdsActOnTheFirst) {
  ClientConfig c;
  c.swarms = {swarm("w", "a"), swarm("w", "b")};
  // Compares addresses, so the lookup must return a pointer into c.swarms and not to a copy. Such
  // a pointer goes stale when the vector reallocates.
  EXPECT_EQ(find_swarm_membership(c, "w"), &c.swarms[0]);
  EXPECT_EQ(find_swarm_membership(std::as_const(c), "x"), nullptr);
  upsert_swarm_membership(c, swarm("w", "z"));
  EXPECT_EQ(c.swarms[0].p2p_token, "z");
  EXPECT_EQ(c.swarms[1].p2p_token, "b");
  c.swarms[1].p2p_token = "z";
  EXPECT_EQ(swarm_membership_by_token(c, "z"), c.swarms[0]);
  // Tokens are matched by exact case: "Z" finds nothing although both entries hold "z".
  EXPECT_FALSE(swarm_membership_by_token(c, "Z"));
}

TEST(MembershipOps, NewSwarmMembership) {
  // Set before the call that is expected to read it. The value ends in a comma and a space, which
  // leaves a blank second item; the list expected below has one address, so blank items must be
  // dropped.
  test::ScopedEnv boot("ZURERA_BOOTNODES", "/ip4/1.2.3.4/tcp/4001, ");
  SwarmMembership fresh = new_swarm_membership(std::nullopt, std::nullopt);
  EXPECT_EQ(fresh.swarm_id.size(), 36u);
  // In the text form of a UUID, index 14 holds the version digit (8 + 1 + 4 + 1 characters come
  // before it), so '4' means a random UUID.
  EXPECT_EQ(fresh.swarm_id[14], '4');
  EXPECT_EQ(fresh.p2p_token.size(), 36u);
  EXPECT_NE(fresh.p2p_token, fresh.swarm_id);
  EXPECT_FALSE(fresh.name);
  EXPECT_EQ(fresh.bootnodes, std::vector<std::string>{"/ip4/1.2.3.4/tcp/4001"});
  EXPECT_EQ(fresh.accepting_jobs, true);
  EXPECT_EQ(fresh.connected, true);
  EXPECT_FALSE(fresh.require_e2ee || fresh.require_tee || fresh.required_attestation_flags ||
               fresh.schedule_enabled || fresh.schedule_start || fresh.schedule_end);

  SwarmMembership named = new_swarm_membership(std::string("lab"), std::string(" tok "));
  EXPECT_EQ(named.name, "lab");
  // A token passed in is kept byte for byte, with its surrounding spaces.
  EXPECT_EQ(named.p2p_token, " tok ");
}

TEST(MembershipOps, ClusterMembershipFromTheLobbyReply) {
  // The id comes under the key room_id and in upper case, and there is an unknown key and no
  // visibility. Reading must accept all that; the membership below has the id in lower case and
  // visibility "public".
  auto reply = platform::json::read<ClusterResponse>(
      R"({"room_id": "C0FFEE00-0000-4000-8000-00000000000A", "name": "Europe", "continent": "EU", "extra": 1})");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ClusterMembership m = cluster_membership_from_lobby(*reply, std::nullopt);
  ClusterMembership want = cluster("c0ffee00-0000-4000-8000-00000000000a");
  want.name = "Europe";
  want.visibility = "public";
  want.room_secret = "";
  want.cluster_password = "";
  want.accepting_jobs = true;
  want.connected = true;
  EXPECT_EQ(m, want);
  // Fixes the key order and shows that unset fields such as require_tee are left out, while the
  // empty secrets are written as "".
  EXPECT_EQ(platform::json::write(m),
            R"({"cluster_id":"c0ffee00-0000-4000-8000-00000000000a","name":"Europe","visibility":"public",)"
            R"("accepting_jobs":true,"connected":true,"room_secret":"","cluster_password":""})");

  reply->visibility = "private";
  reply->require_e2ee = true;
  reply->required_attestation_flags = 5;
  // The one password given here fills both room_secret and cluster_password.
  m = cluster_membership_from_lobby(*reply, std::string("pw"));
  EXPECT_EQ(m.visibility, "private");
  EXPECT_EQ(m.room_secret, "pw");
  EXPECT_EQ(m.cluster_password, "pw");
  EXPECT_EQ(m.require_e2ee, true);
  EXPECT_EQ(m.required_attestation_flags, 5u);
  EXPECT_FALSE(m.require_tee || m.schedule_enabled || m.schedule_start || m.schedule_end);
}

TEST(MembershipOps, ClusterResponseIsStrict) {
  // room_id counts as another spelling of cluster_id, so giving both is a duplicate even with
  // equal values, and the error uses the name cluster_id. Column 64 is the closing quote of the
  // "room_id" key; column 13 is the closing brace of the first text.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"name": "x"})", "missing field `cluster_id` at line 1 column 13"},
      {R"({"cluster_id": "c0ffee00-0000-4000-8000-00000000000a", "room_id": "c0ffee00-0000-4000-8000-00000000000a"})",
       "duplicate field `cluster_id` at line 1 column 64"},
  };
  for (const auto& [text, error] : bad) {
    auto reply = platform::json::read<ClusterResponse>(text);
    ASSERT_FALSE(reply.has_value()) << text;
    EXPECT_EQ(reply.error(), error);
  }
}

}  // namespace
}  // namespace zurera
