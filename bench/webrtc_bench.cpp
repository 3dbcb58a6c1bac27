// 8 KiB messages over a data channel between two webrtcbin peer connections
// in one process: one-way throughput, and the round trip of one message.
#include <benchmark/benchmark.h>

#ifdef ZURERA_BENCH_WEBRTC
#include "platform/webrtc/tests/loopback_pair.hpp"

namespace {

using zurera::platform::webrtc::kMaxMessageBytes;
using zurera::platform::webrtc::testing::LoopbackPair;

boost::asio::awaitable<bool> send_many(std::shared_ptr<zurera::platform::webrtc::DataChannel> channel, int count) {
  for (int i = 0; i < count; ++i) {
    std::string text(kMaxMessageBytes, 'x');
    auto sent = co_await channel->send(std::move(text));
    if (!sent) co_return false;
  }
  co_return true;
}

void BM_DataChannelThroughput8KiB(benchmark::State& state) {
  LoopbackPair pair;
  if (!pair.connect().empty()) {
    state.SkipWithError("the pair did not connect");
    return;
  }
  constexpr int kBatch = 500;
  for (auto _ : state) {
    const std::size_t target = pair.b.received.size() + kBatch;
    if (!pair.run(send_many(pair.a.channel, kBatch)) || !pair.run_until([&] { return pair.b.received.size() >= target; })) {
      state.SkipWithError("messages were lost");
      return;
    }
    pair.b.received.clear();
  }
  state.SetBytesProcessed(state.iterations() * kBatch * kMaxMessageBytes);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DataChannelThroughput8KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DataChannelRoundTrip8KiB(benchmark::State& state) {
  LoopbackPair pair;
  if (!pair.connect().empty()) {
    state.SkipWithError("the pair did not connect");
    return;
  }
  for (auto _ : state) {
    pair.run(send_many(pair.a.channel, 1));
    pair.run_until([&] { return pair.b.received.size() == 1; });
    pair.run(send_many(pair.b.channel, 1));
    if (!pair.run_until([&] { return pair.a.received.size() == 1; })) {
      state.SkipWithError("the reply was lost");
      return;
    }
    pair.a.received.clear();
    pair.b.received.clear();
  }
}
BENCHMARK(BM_DataChannelRoundTrip8KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
#endif

BENCHMARK_MAIN();
