// The network catalog merge: golden entries, the merge rules one by one, and the
// rebuild over the shared maps.
#include "network/network_catalog.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zurera {
namespace {

// Checks how the model lists of several clusters and swarms are merged into one catalog entry per
// model name, and how that catalog is rebuilt and published. lists() parses text into the map from
// network id to shared model list that the merge takes, and merged() runs the merge and dumps it
// for golden comparison. The merge tests each pin down one rule, such as the choice of base entry,
// network or peer. The rebuild tests work on NetworkModelMaps instead and follow the generation
// numbers that let a receiver drop an outdated snapshot.
ModelLists lists(std::string_view text) {
  ModelLists out;
  // The parsed value needs a name: items() only refers to it, and a temporary would be gone before
  // the loop ran.
  Json parsed = Json::parse(text);
  for (const auto& [id, list] : parsed.items())
    out[id] = std::make_shared<const ModelList>(list.get<ModelList>());
  return out;
}

// Object keys are dumped in sorted order, so the expected strings list members alphabetically
// whatever order the merge adds them in.
std::string merged(std::string_view clusters, std::string_view swarms) {
  return Json(collect_network_catalog(lists(clusters), lists(swarms))).dump();
}

// Two clusters and a swarm offer llama3:8b; the richest entry (c2) is the base,
// p1 is seen unloaded in c1 and loaded (with its own members) in c2, p4's
// "loaded" is a number; entries without a text name contribute nothing.
TEST(NetworkCatalogMerge, GoldenMergeAcrossClustersAndSwarms) {
  // mistral advertises -1 peers, which is no valid count, so its network object falls back to 1.
  // In c2 no _loaded_count is given, so that object says 0 even though its one peer is loaded.
  const char* clusters = R"({
    "c1": [
      {"name": "llama3:8b", "_peer_count": 2, "_loaded_count": 1, "details": {"parameter_size": "8B"},
       "_peers": [{"id": "p1", "loaded": false}, {"id": "p2", "loaded": true}]},
      {"name": "mistral", "_peer": {"id": "p3", "loaded": false}, "_peer_count": -1},
      {"name": null}, {"_peers": [{"id": "p9", "loaded": true}]}, 7
    ],
    "c2": [
      {"name": "llama3:8b", "_peer_count": 5, "size": 100, "digest": "sha256:ab", "_status": {"loaded": true},
       "details": {"parameter_size": "8B", "quantization_level": "Q4_0"},
       "_peers": [{"id": "p1", "loaded": true, "region": "eu"}]}
    ]})";
  // Zeta has an empty _peers array, which hides its _peer p5: the merged entry ends with no peers
  // and a null _peer, while the swarm object still shows the default count of 1.
  const char* swarms = R"({
    "s1": [
      {"name": "llama3:8b", "_peer_count": 5, "_loaded_count": "x", "_peers": [{"id": "p4", "loaded": 1}, {"id": 3}]},
      {"name": "Zeta", "_peers": [], "_peer": {"id": "p5", "loaded": true}, "modified_at": "2026-01-01T00:00:00Z"}
    ]})";
  // For llama3:8b the merged peers are p1, p2 and p4, so _peer_count is 3 and not an advertised 2
  // or 5. Two of them are loaded, because the number 1 on p4 is not the boolean true. _cluster_id
  // is c2, whose 5 advertised peers beat the 2 of c1.
  EXPECT_EQ(
      merged(clusters, swarms),
      R"([{"_loaded_count":0,"_network_scope":"swarm","_peer":null,"_peer_count":0,"_peers":[],)"
      R"("_swarm_id":"s1","_swarms":[{"loaded_count":0,"peer_count":1,"swarm_id":"s1"}],)"
      R"("modified_at":"2026-01-01T00:00:00Z","name":"Zeta"},)"
      R"({"_cluster_id":"c2","_clusters":[{"cluster_id":"c1","loaded_count":1,"peer_count":2},)"
      R"({"cluster_id":"c2","loaded_count":0,"peer_count":5}],"_loaded_count":2,"_network_scope":"both",)"
      R"("_peer":{"id":"p1","loaded":true,"region":"eu"},"_peer_count":3,)"
      R"("_peers":[{"id":"p1","loaded":true,"region":"eu"},{"id":"p2","loaded":true},{"id":"p4","loaded":1}],)"
      R"("_status":{"loaded":true},"_swarm_id":"s1","_swarms":[{"loaded_count":0,"peer_count":5,"swarm_id":"s1"}],)"
      R"("details":{"parameter_size":"8B","quantization_level":"Q4_0"},"digest":"sha256:ab","name":"llama3:8b","size":100},)"
      R"({"_cluster_id":"c1","_clusters":[{"cluster_id":"c1","loaded_count":0,"peer_count":1}],"_loaded_count":0,)"
      R"("_network_scope":"cluster","_peer":{"id":"p3","loaded":false},"_peer_count":1,)"
      R"("_peers":[{"id":"p3","loaded":false}],"name":"mistral"}])");
}

TEST(NetworkCatalogMerge, EmptyMapsAndListsGiveAnEmptyCatalog) {
  EXPECT_EQ(merged("{}", "{}"), "[]");
  EXPECT_EQ(merged(R"({"c": []})", R"({"s": []})"), "[]");
  // A network whose list pointer is null is passed over like one with an empty list.
  EXPECT_TRUE(collect_network_catalog({{"c", nullptr}}, {{"s", nullptr}}).empty());
}

// Uppercase B sorts before a, and é comes last because its UTF-8 bytes lie above all ASCII
// letters.
TEST(NetworkCatalogMerge, SortIsByteOrderWithPrefixesFirst) {
  std::string out =
      merged(R"({"c": [{"name": "b"}, {"name": "ab"}, {"name": "a"}, {"name": "B"}, {"name": "é"}]})", "{}");
  std::vector<std::string> names;
  for (const Json& e : Json::parse(out)) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "é"}));
}

// Network objects are added per sighting and not per network, so the catalog has one entry for m
// whose _clusters names c twice, once with the default count of 1 and once with the advertised 0.
TEST(NetworkCatalogMerge, SameNameTwiceInOneListGivesTwoNetworkObjects) {
  Json entry =
      collect_network_catalog(lists(R"({"c": [{"name": "m"}, {"name": "m", "_peer_count": 0}]})"), {}).at(0);
  EXPECT_EQ(
      entry["_clusters"].dump(),
      R"([{"cluster_id":"c","loaded_count":0,"peer_count":1},{"cluster_id":"c","loaded_count":0,"peer_count":0}])");
  EXPECT_EQ(entry["_cluster_id"], "c");
}

// Only non-negative integers are accepted: 0 is kept, while -3, "2" and even 2.0, which parses as
// a float, give the defaults of 1 peer and 0 loaded. A bad counter does not remove the network
// object.
TEST(NetworkCatalogMerge, AdvertisedCountersFallBackToDefaults) {
  struct Case {
    const char* members;
    std::uint64_t peer_count;
    std::uint64_t loaded_count;
  } cases[] = {
      {R"("_peer_count": 4, "_loaded_count": 2)", 4, 2},
      {R"("_peer_count": 0)", 0, 0},
      {R"("_peer_count": -3)", 1, 0},
      {R"("_peer_count": 2.5)", 1, 0},
      {R"("_peer_count": 2.0)", 1, 0},
      {R"("_peer_count": "2", "_loaded_count": -1)", 1, 0},
      {R"("_loaded_count": 1.5)", 1, 0},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"c": [{"name": "m", )") + c.members + "}]}";
    Json network = collect_network_catalog(lists(text), {}).at(0)["_clusters"][0];
    EXPECT_EQ(network["peer_count"], c.peer_count) << c.members;
    EXPECT_EQ(network["loaded_count"], c.loaded_count) << c.members;
  }
}

// Clusters b and c both advertise 5 peers and the later one, c, is chosen. The swarms tie at 0,
// which shows that a zero count can still win, and again the later one, t, is taken.
TEST(NetworkCatalogMerge, LargestPeerCountChoosesTheNetworkLastOfEqualMaxima) {
  Json entry =
      collect_network_catalog(
          lists(R"({"a": [{"name": "m", "_peer_count": 2}], "b": [{"name": "m", "_peer_count": 5}],
                             "c": [{"name": "m", "_peer_count": 5}], "d": [{"name": "m", "_peer_count": 1}]})"),
          lists(R"({"s": [{"name": "m", "_peer_count": 0}], "t": [{"name": "m", "_peer_count": 0}]})"))
          .at(0);
  EXPECT_EQ(entry["_cluster_id"], "c");
  EXPECT_EQ(entry["_swarm_id"], "t");
}

// Two sightings of an id are not blended: one record is kept whole, the loaded one if just one is
// loaded, otherwise the first seen, which is the cluster's. Loaded means boolean true, so the text
// "true" does not displace the earlier record. An empty id is a valid id, but a number as id or a
// peer that is not an object is skipped.
TEST(NetworkCatalogMerge, PeersMergeByIdLoadedSightingWins) {
  struct Case {
    const char* cluster_peer;
    const char* swarm_peer;
    const char* peers;
    int loaded;
  } cases[] = {
      {R"({"id": "p", "loaded": false, "a": 1})", R"({"id": "p", "loaded": true, "b": 2})",
       R"([{"b":2,"id":"p","loaded":true}])", 1},
      {R"({"id": "p", "loaded": true, "a": 1})", R"({"id": "p", "loaded": false, "b": 2})",
       R"([{"a":1,"id":"p","loaded":true}])", 1},
      {R"({"id": "p", "loaded": true, "a": 1})", R"({"id": "p", "loaded": true, "b": 2})",
       R"([{"a":1,"id":"p","loaded":true}])", 1},
      {R"({"id": "p", "a": 1})", R"({"id": "p", "loaded": "true", "b": 2})", R"([{"a":1,"id":"p"}])", 0},
      {R"({"id": "", "loaded": true})", R"({"id": "q", "loaded": false})",
       R"([{"id":"","loaded":true},{"id":"q","loaded":false}])", 1},
      {R"({"id": 1, "loaded": true})", R"("p")", R"([])", 0},
  };
  for (const auto& c : cases) {
    std::string clusters = std::string(R"({"c": [{"name": "m", "_peers": [)") + c.cluster_peer + "]}]}";
    std::string swarms = std::string(R"({"s": [{"name": "m", "_peers": [)") + c.swarm_peer + "]}]}";
    Json entry = collect_network_catalog(lists(clusters), lists(swarms)).at(0);
    EXPECT_EQ(entry["_peers"].dump(), c.peers) << c.cluster_peer << " " << c.swarm_peer;
    EXPECT_EQ(entry["_loaded_count"], c.loaded) << c.cluster_peer;
    // The count comes from the merged peers, so it has to match the array in every case, including
    // the one where no peer is left.
    EXPECT_EQ(entry["_peer_count"], entry["_peers"].size());
  }
}

// A _peers array decides alone, even when empty; _peer is used only if _peers is missing or not an
// array. A null _peer gives no peers.
TEST(NetworkCatalogMerge, PeerSourcesOfOneEntry) {
  struct Case {
    const char* members;
    const char* peers;
  } cases[] = {
      {R"("_peers": [], "_peer": {"id": "x"})", "[]"},
      {R"("_peer": null)", "[]"},
      {R"("_peer": {"id": "x"})", R"([{"id":"x"}])"},
      {R"("_peers": {"id": "x"}, "_peer": {"id": "y"})", R"([{"id":"y"}])"},
  };
  for (const auto& c : cases) {
    Json entry = Json::parse(std::string("{") + c.members + "}");
    Json peers = Json::array();
    // The function returns pointers to the peers, so entry is kept in a variable for as long as
    // they are read.
    for (const Json* p : model_entry_peers(entry)) peers.push_back(*p);
    EXPECT_EQ(peers.dump(), c.peers) << c.members;
  }
}

// Of the loaded peers b and c the earlier is taken, although a comes before both; with none
// loaded, the first peer is the choice.
TEST(NetworkCatalogMerge, PeerPrefersFirstLoadedElseFirst) {
  Json loaded_later =
      collect_network_catalog(
          lists(
              R"({"c": [{"name": "m", "_peers": [{"id": "a"}, {"id": "b", "loaded": true}, {"id": "c", "loaded": true}]}]})"),
          {})
          .at(0);
  EXPECT_EQ(loaded_later["_peer"]["id"], "b");
  Json none_loaded =
      collect_network_catalog(lists(R"({"c": [{"name": "m", "_peers": [{"id": "a"}, {"id": "b"}]}]})"), {})
          .at(0);
  EXPECT_EQ(none_loaded["_peer"]["id"], "a");
}

// Each useful description adds to the score, and the merge uses the richest entry as base. Empty
// text, a parameter size given as a number, and a size that is zero, negative or fractional add
// nothing, and a value that is not an object scores 0.
TEST(NetworkCatalogMerge, DetailScore) {
  struct Case {
    const char* entry;
    std::uint32_t score;
  } cases[] = {
      {R"({"details": {"parameter_size": "8B", "quantization_level": "Q4"}, "size": 1, "digest": "d"})", 22},
      {R"({"details": {"parameter_size": "", "quantization_level": "Q4"}})", 4},
      {R"({"details": {"parameter_size": 8}})", 0},
      {R"({"size": 0})", 0},
      {R"({"size": -5})", 0},
      {R"({"size": 5.5})", 0},
      {R"({"digest": ""})", 0},
      {R"({"details": "8B", "digest": "d"})", 3},
      {R"("text")", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(model_entry_detail_score(Json::parse(c.entry)), c.score) << c.entry;
}

// The swarm entry's size of 0 earns no points, so both entries score for their digest alone and
// tie. Clusters are walked first, so theirs stays the base.
TEST(NetworkCatalogMerge, EqualScoresKeepTheEntrySeenFirstClustersBeforeSwarms) {
  Json entry = collect_network_catalog(lists(R"({"c": [{"name": "m", "digest": "from-cluster"}]})"),
                                       lists(R"({"a": [{"name": "m", "digest": "from-swarm", "size": 0}]})"))
                   .at(0);
  EXPECT_EQ(entry["digest"], "from-cluster");
}

// The base's _cluster_id is null but present, and presence is what the scope looks at, so an entry
// seen only in a swarm reports "both". The advertised _peer_count of 9 does not survive: it is
// replaced by the number of merged peers, here 0.
TEST(NetworkCatalogMerge, BaseMembersComeThroughAndCountForTheScope) {
  Json entry =
      collect_network_catalog(
          {},
          lists(R"({"s": [{"name": "m", "_cluster_id": null, "_show_info": {"x": 1}, "_peer_count": 9}]})"))
          .at(0);
  EXPECT_TRUE(entry.contains("_cluster_id"));
  EXPECT_EQ(entry["_network_scope"], "both");
  EXPECT_EQ(entry["_show_info"], Json::parse(R"({"x": 1})"));
  EXPECT_EQ(entry["_peer_count"], 0);
}

// An id key counts as soon as it exists, whatever its value, but a list has to hold at least one
// element. The elements are not examined, so [1] is enough.
TEST(NetworkCatalogMerge, Scope) {
  struct Case {
    const char* entry;
    std::optional<std::string_view> scope;
  } cases[] = {
      {R"({})", std::nullopt},
      {R"({"_clusters": []})", std::nullopt},
      {R"({"_clusters": [{}]})", "cluster"},
      {R"({"_cluster_id": null})", "cluster"},
      {R"({"_swarms": [1]})", "swarm"},
      {R"({"_swarm_id": 3, "_clusters": [1]})", "both"},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(network_scope(Json::parse(c.entry)), c.scope) << c.entry;
}

TEST(NetworkCatalogRebuild, PublishesTheCatalogAndEachNetworksListWithGrowingGenerations) {
  NetworkModelMaps maps;
  maps.cluster_models = lists(R"({"c": [{"name": "m", "_peer": {"id": "p", "loaded": true}}]})");
  maps.swarm_models = lists(R"({"s": [{"name": "n"}]})");
  std::vector<CatalogSnapshot> published;
  rebuild_network_catalog(maps, [&](CatalogSnapshot s) { published.push_back(std::move(s)); });
  // Removing the swarm after the first publish must not reach into that snapshot, which is checked
  // below by still finding n in it.
  maps.swarm_models.erase("s");
  rebuild_network_catalog(maps, [&](CatalogSnapshot s) { published.push_back(std::move(s)); });

  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].generation, 1u);
  EXPECT_EQ(published[1].generation, 2u);
  EXPECT_EQ(published[0].catalog.size(), 2u);
  EXPECT_EQ(published[0].swarm_models.at("s")->at(0)["name"], "n");
  // Shared pointers compare by address, so equality here means the snapshot shares the very same
  // list objects with the maps.
  EXPECT_EQ(published[0].cluster_models, maps.cluster_models);
  ASSERT_EQ(published[1].catalog.size(), 1u);
  EXPECT_TRUE(published[1].swarm_models.empty());

  // Snapshots can arrive out of order: once generation 2 is accepted, the late generation 1 is
  // refused, so an old catalog cannot replace a newer one.
  CatalogGeneration newest;
  EXPECT_TRUE(newest.accept(published[1].generation));
  EXPECT_FALSE(newest.accept(published[0].generation));
}

TEST(NetworkCatalogRebuild, ConcurrentRebuildsEachPublishOnce) {
  NetworkModelMaps maps;
  std::mutex lock;
  CatalogGeneration newest;
  std::size_t accepted = 0, seen = 0;
  auto publish = [&](CatalogSnapshot s) {
    // Publish is called from four threads, so the lock guards both counters and the generation
    // check.
    std::scoped_lock guard(lock);
    ++seen;
    if (newest.accept(s.generation)) ++accepted;
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread writes to a swarm id of its own, so the writers compete for the maps but not
        // for the same list.
        maps.set_models(
            NetworkKind::swarm, "s" + std::to_string(t),
            std::make_shared<const ModelList>(ModelList{Json{{"name", "m" + std::to_string(i)}}}));
        rebuild_network_catalog(maps, publish);
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(seen, 200u);
  // How many snapshots arrive in order depends on scheduling, so only one acceptance is certain.
  // The totals are exact: 4 threads times 50 rounds make 200 rebuilds, each published once.
  EXPECT_GE(accepted, 1u);
  EXPECT_EQ(maps.rebuilds, 200u);
}

}  // namespace
}  // namespace zurera
