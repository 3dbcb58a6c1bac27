// The swarm's merged model list and the catalogue record the node announces.
#include <gtest/gtest.h>

#include "peer/tests/support/scoped_env.hpp"
#include "swarm/catalog_announce.hpp"
#include "swarm/peer_catalog.hpp"

namespace zurera {
namespace {

using Json = nlohmann::json;

// Sets only the id, the models and the accepting flag; the other fields keep their defaults.
PeerCatalogEntry peer(std::string id, std::vector<Json> models, bool accepting = true) {
  PeerCatalogEntry entry;
  entry.peer_id = std::move(id);
  entry.models = std::move(models);
  entry.accepting_jobs = accepting;
  return entry;
}

// Both carry the name "m", so listings from different peers fall into one merged entry and differ
// only in whether they count as loaded.
const Json kLoadedM = Json::parse(R"({"name":"m","_status":{"loaded":true}})");
const Json kColdM = Json::parse(R"({"name":"m","_status":{"loaded":false}})");

TEST(SwarmCatalogMerge, OneEntryPerModelWithItsPeers) {
  const auto a = peer("a", {kLoadedM, Json::parse(R"({"name":"m","size":7,"_status":{"loaded":true}})")});
  const auto b = peer("b", {kColdM, Json::parse(R"({"name":"x"})")});
  const auto paused = peer("p", {kLoadedM}, false);
  const auto nameless = peer("n", {Json::parse(R"({"name":5})"), Json::parse(R"({"size":1})")});
  // The paused peer would have made three peers and two loaded for "m", but a member that accepts
  // no jobs is left out. Models whose name is a number or missing give no entry.
  const auto list = merge_swarm_models("s1", {&a, &paused, &nameless, &b});
  ASSERT_EQ(list.size(), 2u);
  // "a" lists "m" twice and "b" lists it cold: two peers, one loaded. The peers stand in the order
  // the entries were passed.
  const Json expected_m = Json::parse(R"({
    "name":"m","size":7,"_status":{"loaded":true},"_swarm_id":"s1","_network_scope":"swarm",
    "_peer":{"id":"a","loaded":true},
    "_peers":[{"id":"a","loaded":true},{"id":"b","loaded":false}],
    "_peer_count":2,"_loaded_count":1,
    "_swarms":[{"swarm_id":"s1","peer_count":2,"loaded_count":1}]})");
  // The second listing of "a" is richer (a size), so it is the base; "a" is still counted once.
  EXPECT_EQ(list[0], expected_m);
  EXPECT_EQ(list[1]["name"], "x");
  // "x" has no _status at all, which counts as not loaded.
  EXPECT_EQ(list[1]["_peers"], Json::parse(R"([{"id":"b","loaded":false}])"));
  EXPECT_EQ(list[1]["_loaded_count"], 0u);
}

// With equal detail the order of the entries decides, so a caller that passes the members in
// another order may get another base.
TEST(SwarmCatalogMerge, EqualDetailKeepsTheEntrySeenFirst) {
  const auto a = peer("a", {Json::parse(R"({"name":"m","digest":"first"})")});
  const auto b = peer("b", {Json::parse(R"({"name":"m","digest":"second"})")});
  EXPECT_EQ(merge_swarm_models("s1", {&a, &b})[0]["digest"], "first");
  EXPECT_TRUE(merge_swarm_models("s1", {}).empty());
}

// A member's change merges only the models it touches: each of them comes out
// as the whole merge makes it, whatever the other members offer.
TEST(SwarmCatalogMerge, TheModelsOfAChangeMergeAsTheWholeListDoes) {
  const auto a = peer("a", {kColdM, Json::parse(R"({"name":"x","digest":"a"})")});
  const auto b = peer("b", {Json::parse(R"({"name":"m","size":7,"_status":{"loaded":true}})"),
                            Json::parse(R"({"name":"y"})")});
  const auto c = peer("c", {Json::parse(R"({"name":"x","digest":"c","size":1})"), kLoadedM});
  // The merge takes plain pointers, so the entries must be named objects that outlive the calls.
  const std::vector<const PeerCatalogEntry*> entries = {&a, &b, &c};
  // Here "m" has three peers, two of them loaded, and "x" comes from "a" and "c". Both therefore
  // need every member's listing, not just that of the member that changed.
  const auto whole = merge_swarm_models("s1", entries);
  // The third argument limits the merge to these names. "gone", which no member offers, gives no
  // entry, as for a model whose last peer has left.
  const auto touched = merge_swarm_models("s1", entries, {"m", "x", "gone"});
  ASSERT_EQ(touched.size(), 2u);
  EXPECT_EQ(touched[0], whole[0]);  // m
  EXPECT_EQ(touched[1], whole[1]);  // x
  EXPECT_EQ(whole[2]["name"], "y");
  // An empty set of names means no models; it is not read as "no limit".
  EXPECT_TRUE(merge_swarm_models("s1", entries, {}).empty());

  std::set<std::string> names;
  // Names are added to what the set already holds, so one set can gather several entries. A name
  // that is not a string is skipped, just as the merge skips it.
  add_model_names(c, names);
  add_model_names(peer("n", {Json::parse(R"({"name":5})")}), names);
  EXPECT_EQ(names, (std::set<std::string>{"m", "x"}));
}

TEST(CatalogRecordBuild, TrustFieldsLocationAndGpu) {
  GpuHostStatus gpu;
  gpu.available = true;
  gpu.utilization_pct = 12;
  gpu.name = "RTX";
  gpu.driver_version = "550";
  CatalogFacts facts;
  facts.peer_id = "me";
  facts.advertised.models = {
      Json::parse(
          R"({"name":"m","_status":{"loaded":true},"_source_server":"s","details":{"family":"llama","x":1}})"),
      Json::parse(R"({"name":3})")};
  facts.advertised.gpu_host = gpu;
  facts.advertised.peer_info =
      PeerInfo{.lat = 1.5, .lon = 2.5, .asn = "AS1", .city = "Oslo", .country = "NO"};
  facts.listen_addrs = {"/ip4/10.0.0.1/tcp/4001/p2p/x"};
  facts.provider_static_pk = std::string(64, 'a');

  const CatalogRecord record = build_catalog_record(facts);
  // The record is a reduced copy of the facts: _source_server and the unlisted detail "x" are
  // dropped, the absent percentages become null, and the model named 3 is left out.
  EXPECT_EQ(
      record.models,
      (std::vector<Json>{Json::parse(
          R"({"name":"m","_status":{"loaded":true,"cpu_pct":null,"gpu_pct":null},"details":{"family":"llama"}})")}));
  ASSERT_TRUE(record.gpu_host && record.peer_info);
  // The GPU's name and the network number are announced, but the driver version and the city are
  // withheld.
  EXPECT_EQ(record.gpu_host->name, "RTX");
  EXPECT_FALSE(record.gpu_host->driver_version.has_value());
  EXPECT_EQ(record.peer_info->asn, "AS1");
  EXPECT_FALSE(record.peer_info->city.has_value());
  EXPECT_EQ(record.gpu_model, "RTX");
  EXPECT_EQ(record.listen_addrs, facts.listen_addrs);
  EXPECT_FALSE(record.attestation_expiry.has_value());

  struct Case {
    std::string name;
    bool gpu_cc_mode;
    bool tee_mock;
    bool sidecar;
    bool announced_tee;
    std::string announced_level;
    std::string own_level;
  };
  // The mock claims trusted execution only in builds that allow it.
  const bool mock = tee_mock_allowed();
  // Announced and own levels part under confidential computing: others see "tee_gpu", while the
  // own entry stays at "transport". A sidecar raises both to "host", and a mock that the build
  // allows lifts only the announced one.
  const std::vector<Case> cases = {
      {"plain", false, false, false, false, "transport", "transport"},
      {"sidecar", false, false, true, false, "host", "host"},
      {"confidential computing", true, false, false, true, "tee_gpu", "transport"},
      {"mock", false, true, true, mock, mock ? "tee_gpu" : "host", "host"},
  };
  for (const auto& c : cases) {
    // The same facts serve every round, so all three switches are set each time; one left out
    // would carry over from the case before.
    facts.gpu_cc_mode = c.gpu_cc_mode;
    facts.tee_mock = c.tee_mock;
    facts.sidecar = c.sidecar;
    const auto announced = build_catalog_record(facts);
    const auto own = build_own_catalog_entry(facts);
    EXPECT_EQ(announced.tee_capable, c.announced_tee) << c.name;
    EXPECT_EQ(announced.trust_level, c.announced_level) << c.name;
    // The own entry's flag follows the GPU mode alone, so the mock never shows there, even in a
    // build that allows it.
    EXPECT_EQ(own.tee_capable, c.gpu_cc_mode) << c.name;
    EXPECT_EQ(own.trust_level, c.own_level) << c.name;
    EXPECT_TRUE(own.listen_addrs.empty()) << c.name;
  }
}

TEST(CatalogRecordBuild, SwitchesFollowTheSwitchRule) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Letter case is ignored, but blanks are not trimmed and "yes" is no switch word.
  for (const auto& c : {Case{"TRUE", true}, Case{"1", true}, Case{" 1", false}, Case{"yes", false},
                        Case{std::nullopt, false}}) {
    test::ScopedEnv require("ZURERA_REQUIRE_TEE", c.value);
    test::ScopedEnv mock("ZURERA_TEE_MOCK", c.value);
    // The requirement follows the variable in any build, whereas the mock also needs a build that
    // allows it.
    EXPECT_EQ(tee_required_by_env(), c.on) << c.value.value_or("unset");
    EXPECT_EQ(tee_mock_switch(), c.on && tee_mock_allowed()) << c.value.value_or("unset");
  }
}

TEST(CatalogRecordBuild, MembershipDecidesJobsAndRoom) {
  ClientConfig config;
  SwarmMembership paused;
  paused.swarm_id = "s1";
  paused.p2p_token = "";
  paused.accepting_jobs = false;
  config.swarms = {paused};
  // A swarm absent from the config counts as accepting: only a membership that says otherwise
  // stops jobs.
  EXPECT_FALSE(swarm_accepting_jobs(config, "s1"));
  EXPECT_TRUE(swarm_accepting_jobs(config, "s2"));
  // An empty token still gives the 64-digit hash; an unknown swarm is its own room.
  EXPECT_EQ(swarm_room_id_or_id(config, "s1"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(swarm_room_id_or_id(config, "s2"), "s2");
}

}  // namespace
}  // namespace zurera
