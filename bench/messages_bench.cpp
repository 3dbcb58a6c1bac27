// Read and write of the hot message of remote inference: an encrypted reply piece whose
// 3,000 sealed bytes travel as an array of numbers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "p2p_protocol/stream_message.hpp"

namespace {

zurera::StreamMessage make_chunk(std::size_t ciphertext_bytes) {
  std::mt19937 rng(7);
  zurera::EncryptedProxyStreamChunk chunk;
  chunk.req_id = "p2p_5f0c2b1e-7a43-4d8e-9b61-2f3c4d5e6f70";
  chunk.seq = 42;
  chunk.aad_version = 1;
  chunk.done = false;
  chunk.nonce.resize(12);
  for (auto& b : chunk.nonce) b = static_cast<std::uint8_t>(rng());
  chunk.ciphertext.resize(ciphertext_bytes);
  for (auto& b : chunk.ciphertext) b = static_cast<std::uint8_t>(rng());
  return zurera::StreamMessage{chunk};
}

// Throughput is counted in ciphertext bytes carried per second.
void BM_WriteEncryptedStreamChunk(benchmark::State& state) {
  const auto message = make_chunk(3000);
  std::string out;
  for (auto _ : state) {
    out.clear();
    zurera::serialize_stream_message(message, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3000);
  state.counters["text_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteEncryptedStreamChunk);

void BM_ReadEncryptedStreamChunk(benchmark::State& state) {
  const std::string text = zurera::stream_message_to_json(make_chunk(3000));
  for (auto _ : state) {
    auto message = zurera::deserialize_stream_message(text);
    if (!message) state.SkipWithError(message.error().c_str());
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3000);
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadEncryptedStreamChunk);

}  // namespace

BENCHMARK_MAIN();
