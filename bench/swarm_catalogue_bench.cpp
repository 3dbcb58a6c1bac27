// Swarm catalogue intake and merge: 200 members announcing 50 models each
// (drawn from 1,000 names, so every name is offered about ten times). One
// intake reads a member's catalogsync line and keeps its entry; one merge
// builds the swarm's model list from all entries and the network catalogue
// from that list.
#include <benchmark/benchmark.h>

#include <string>

#include "network/network_catalog.hpp"
#include "p2p_protocol/stream_message.hpp"
#include "platform/libp2p/identity.hpp"
#include "swarm/peer_catalog.hpp"
#include "swarm/proxy_line.hpp"

namespace {

using zurera::Json;

constexpr int kPeers = 200;
constexpr int kModelsPerPeer = 50;
constexpr int kNames = 1000;

Json catalog_model(int peer, int model) {
  const int name = (peer * 7 + model * 13) % kNames;
  const bool loaded = (peer + model) % 3 == 0;
  return Json{
      {"name", "model-" + std::to_string(name)},
      {"_status", {{"loaded", loaded}, {"cpu_pct", 10}, {"gpu_pct", 40}}},
      {"details",
       {{"format", "gguf"}, {"family", "llama"}, {"parameter_size", "8B"}, {"quantization_level", "Q4_0"}}},
      {"size", 4'000'000'000LL + name},
      {"digest", "sha256:" + std::string(64, static_cast<char>('a' + name % 6))},
      {"modified_at", "2026-03-01T09:30:00Z"}};
}

zurera::CatalogRecord record_of(int peer) {
  zurera::CatalogRecord record;
  record.peer_id = "peer-" + std::to_string(peer);
  for (int model = 0; model < kModelsPerPeer; ++model) record.models.push_back(catalog_model(peer, model));
  record.accepting_jobs = true;
  record.listen_addrs = {"/ip4/10.0.0." + std::to_string(peer % 250) + "/tcp/4001"};
  record.tee_capable = false;
  record.trust_level = "transport";
  return record;
}

std::vector<zurera::PeerCatalogEntry> all_entries() {
  const auto sender = zurera::platform::libp2p::Keypair::generate().peer_id();
  std::vector<zurera::PeerCatalogEntry> entries;
  for (int peer = 0; peer < kPeers; ++peer)
    entries.push_back(zurera::peer_catalog_entry(record_of(peer), sender));
  return entries;
}

// One member's catalogsync line read and kept as its entry.
void BM_CatalogIntake(benchmark::State& state) {
  zurera::CatalogSync sync;
  static_cast<zurera::CatalogRecord&>(sync) = record_of(1);
  const auto line = zurera::encode_proxy_line(zurera::StreamMessage{sync});
  const auto sender = zurera::platform::libp2p::Keypair::generate().peer_id();
  for (auto _ : state) {
    auto message = zurera::decode_proxy_line(line);
    auto entry = zurera::peer_catalog_entry(std::get<zurera::CatalogSync>(message->value), sender);
    benchmark::DoNotOptimize(entry);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_CatalogIntake)->Unit(benchmark::kMicrosecond);

// The swarm's model list from 200 entries, then the network catalogue from it.
void BM_SwarmCatalogMerge(benchmark::State& state) {
  const auto entries = all_entries();
  std::vector<const zurera::PeerCatalogEntry*> pointers;
  for (const auto& entry : entries) pointers.push_back(&entry);
  for (auto _ : state) {
    zurera::ModelLists swarms;
    swarms["s1"] = std::make_shared<const zurera::ModelList>(zurera::merge_swarm_models("s1", pointers));
    auto catalog = zurera::collect_network_catalog({}, swarms);
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(BM_SwarmCatalogMerge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
