// Network catalog rebuild: 10,000 advertised entries from 200 peers (25 peers
// in each of 4 clusters and 4 swarms, 50 models each, drawn from 1,000 names so
// that every name is offered about ten times), merged into one catalog.
#include <benchmark/benchmark.h>

#include <string>

#include "network/network_catalog.hpp"

namespace {

using zurera::Json;

constexpr int kPeers = 200;
constexpr int kModelsPerPeer = 50;
constexpr int kNames = 1000;
constexpr int kNetworks = 8;  // 4 clusters, then 4 swarms

Json advertised_entry(int peer, int model) {
  int name = (peer * 7 + model * 13) % kNames;
  bool loaded = (peer + model) % 3 == 0;
  return Json{
      {"name", "model-" + std::to_string(name) + ":" + std::to_string(name % 70 + 1) + "b"},
      {"size", 4'000'000'000LL + name},
      {"digest", "sha256:" + std::string(64, static_cast<char>('a' + name % 6))},
      {"modified_at", "2026-03-01T09:30:00Z"},
      {"details",
       {{"format", "gguf"}, {"family", "llama"}, {"parameter_size", "8B"}, {"quantization_level", "Q4_0"}}},
      {"_status", {{"loaded", loaded}}},
      {"_peer_count", 1},
      {"_loaded_count", loaded ? 1 : 0},
      {"_peers", Json::array({{{"id", "peer-" + std::to_string(peer)}, {"loaded", loaded}}})}};
}

void fill_advertised_maps(zurera::NetworkModelMaps& maps) {
  for (int peer = 0; peer < kPeers; ++peer) {
    int network = peer % kNetworks;
    auto& lists = network < kNetworks / 2 ? maps.cluster_models : maps.swarm_models;
    auto& slot = lists["network-" + std::to_string(network)];
    auto list = slot ? std::make_shared<zurera::ModelList>(*slot) : std::make_shared<zurera::ModelList>();
    for (int model = 0; model < kModelsPerPeer; ++model) list->push_back(advertised_entry(peer, model));
    slot = std::move(list);
  }
}

// The merge and the sort alone.
void BM_CollectNetworkCatalog(benchmark::State& state) {
  zurera::NetworkModelMaps maps;
  fill_advertised_maps(maps);
  for (auto _ : state) {
    auto catalog = zurera::collect_network_catalog(maps.cluster_models, maps.swarm_models);
    benchmark::DoNotOptimize(catalog);
  }
  state.SetItemsProcessed(state.iterations() * kPeers * kModelsPerPeer);
}
BENCHMARK(BM_CollectNetworkCatalog)->Unit(benchmark::kMillisecond);

// The whole rebuild: the maps taken under their locks, the merge, the hand-over.
void BM_RebuildNetworkCatalog(benchmark::State& state) {
  zurera::NetworkModelMaps maps;
  fill_advertised_maps(maps);
  std::size_t entries = 0;
  zurera::PublishCatalog publish = [&](zurera::CatalogSnapshot snapshot) {
    entries = snapshot.catalog.size();
  };
  for (auto _ : state) zurera::rebuild_network_catalog(maps, publish);
  state.SetItemsProcessed(state.iterations() * kPeers * kModelsPerPeer);
  state.counters["models"] = static_cast<double>(entries);
}
BENCHMARK(BM_RebuildNetworkCatalog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
