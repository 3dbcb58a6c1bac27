// Reading, writing and saving a full configuration file (the golden test file
// with two clusters, two swarms and two servers), and normalising a lobby address.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/atomic_file.hpp"
#include "config/client_config_json.hpp"
#include "config/lobby_url.hpp"

namespace {

std::string full_document() {
  const char* root = std::getenv("ZURERA_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root ? root : ".") / "peer/tests/data/client_config/full.json");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void BM_ReadClientConfig(benchmark::State& state) {
  const std::string text = full_document();
  if (!zurera::read_client_config(text)) state.SkipWithError("set ZURERA_SOURCE_DIR to the source tree");
  for (auto _ : state) benchmark::DoNotOptimize(zurera::read_client_config(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadClientConfig);

void BM_WriteClientConfig(benchmark::State& state) {
  auto config = zurera::read_client_config(full_document()).value_or(zurera::ClientConfig{});
  for (auto _ : state) benchmark::DoNotOptimize(zurera::write_client_config(config));
}
BENCHMARK(BM_WriteClientConfig);

// Temporary file, fsync and rename: what every configuration change costs.
void BM_SaveAtomically(benchmark::State& state) {
  auto config = zurera::read_client_config(full_document()).value_or(zurera::ClientConfig{});
  const std::string text = zurera::write_client_config(config);
  const auto path = std::filesystem::temp_directory_path() / "zurera-bench-client_config.json";
  for (auto _ : state) {
    if (!zurera::write_file_atomically(path, text)) state.SkipWithError("save failed");
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_SaveAtomically)->Unit(benchmark::kMicrosecond);

void BM_NormalizeLobbyAddress(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(zurera::normalize_lobby_address(" https://Lobby.Example.org:8443// "));
}
BENCHMARK(BM_NormalizeLobbyAddress);

}  // namespace

BENCHMARK_MAIN();
