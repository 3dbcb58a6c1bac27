// Throughput of one Yamux stream over Noise on loopback TCP: our node to our
// node (sender and receiver on a thread each, and both on one thread), our
// node to the js-libp2p test peer, and ChaCha20-Poly1305 sealing of full
// Noise frames on one core for comparison.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "bench/libp2p_bench_loop.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/libp2p/node.hpp"
#include "platform/libp2p/noise_stream.hpp"
#ifdef ZURERA_BENCH_JS_PEER
#include "platform/libp2p/tests/js_peer.hpp"
#endif

namespace libp2p = zurera::platform::libp2p;
namespace asio = boost::asio;
using libp2p::Task;

namespace {

// A transfer is a whole number of writes, 256 MiB / 1 MiB = 256. The send loop steps by kWrite and
// stops at kTransfer, so a size that did not divide evenly would send more than the receiver's
// expected count.
constexpr std::size_t kWrite = 1 << 20;       // bytes per write call
constexpr std::size_t kTransfer = 256 << 20;  // bytes per benchmark iteration
const std::string kBenchProtocol = "/bench/sink/1.0.0";

using zurera::bench::Loop;
using zurera::bench::run_on;

// Receiver: counts what arrives on the bench protocol.
struct Receiver {
  // The stream handler keeps a raw this, so the object must stay at one address and outlive the
  // node's use of the handler.
  explicit Receiver(asio::io_context& io)
      : node(libp2p::Node::create(io.get_executor(), libp2p::Keypair::generate())) {
    node->set_stream_handler(kBenchProtocol, [this](libp2p::ProtocolStream s) {
      // The coroutine takes what it needs as parameters, which are copied into its frame. Captures
      // would live in the lambda object, which is gone once the handler returns while the
      // coroutine still runs. The shared pointer keeps the stream alive between reads.
      auto drain = [](Receiver* self, std::shared_ptr<libp2p::YamuxStream> stream) -> Task<void> {
        std::vector<std::uint8_t> buffer(256 * 1024);
        for (;;) {
          auto n = co_await stream->read_some(buffer);
          if (!n) break;
          // The release pairs with the acquire load in the benchmark thread's waiting loop.
          self->received.fetch_add(*n, std::memory_order_release);
        }
      };
      asio::co_spawn(node->executor(), drain(this, s.stream), asio::detached);
    });
  }
  std::shared_ptr<libp2p::Node> node;
  std::atomic<std::uint64_t> received{0};
};

void ours_to_ours(benchmark::State& state, bool two_threads) {
  // The loops are declared before the nodes and the stream, so they are destroyed after them and
  // the executors stay valid until then.
  Loop receiver_loop;
  std::unique_ptr<Loop> sender_loop_owned = two_threads ? std::make_unique<Loop>() : nullptr;
  asio::io_context& rio = receiver_loop.io;
  asio::io_context& sio = two_threads ? sender_loop_owned->io : rio;

  auto receiver = std::make_shared<Receiver>(rio);
  // Port 0 lets the system pick a free port, so the address to dial is known only from the listen
  // event. The peer id is appended because open_stream below takes it from this address.
  auto address = run_on<libp2p::Multiaddr>(rio, [&]() -> Task<libp2p::Multiaddr> {
    receiver->node->listen(*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    auto event = co_await receiver->node->next_event();
    co_return std::get<libp2p::NewListenAddr>(event).address.push_p2p(receiver->node->local_peer_id());
  });
  auto sender = libp2p::Node::create(sio.get_executor(), libp2p::Keypair::generate());
  auto stream =
      run_on<std::shared_ptr<libp2p::YamuxStream>>(sio, [&]() -> Task<std::shared_ptr<libp2p::YamuxStream>> {
        // The outcome of the dial arrives as an event. Events before ConnectionEstablished are
        // dropped, and the stream is opened only after it.
        sender->dial(address);
        for (;;) {
          auto event = co_await sender->next_event();
          if (std::holds_alternative<libp2p::ConnectionEstablished>(event)) break;
        }
        std::vector<std::string> protocols(1, kBenchProtocol);
        auto opened = co_await sender->open_stream(address.peer_id().value(), protocols);
        co_return opened ? opened->stream : nullptr;
      });
  if (!stream) {
    state.SkipWithError("could not open the stream");
    return;
  }
  std::vector<std::uint8_t> block(kWrite, 0x5a);
  // A running total, because received is not reset between iterations: the third one waits for 3 *
  // 256 MiB = 805306368 bytes. The measured time thus lasts until the receiver has read the data,
  // not just until the last write returns.
  std::uint64_t expected = 0;
  for (auto _ : state) {
    expected += kTransfer;
    run_on<bool>(sio, [&]() -> Task<bool> {
      for (std::size_t sent = 0; sent < kTransfer; sent += kWrite) {
        auto r = co_await stream->write(block);
        if (!r) co_return false;
      }
      co_return true;
    });
    while (receiver->received.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
  // Teardown runs on the loop that serves the node, sender first. The bool is only there because
  // run_on needs a value to hand back.
  run_on<bool>(sio, [&]() -> Task<bool> {
    stream.reset();
    sender->shutdown();
    co_return true;
  });
  run_on<bool>(rio, [&]() -> Task<bool> {
    receiver->node->shutdown();
    co_return true;
  });
}

void BM_OursToOurs_TwoThreads(benchmark::State& state) {
  ours_to_ours(state, true);
}
void BM_OursToOurs_OneThread(benchmark::State& state) {
  ours_to_ours(state, false);
}
// Real time is used because the work happens on the loop threads while the benchmark thread mostly
// waits.
BENCHMARK(BM_OursToOurs_TwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OursToOurs_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

#ifdef ZURERA_BENCH_JS_PEER
// Our node sends to the js peer's "sink" operation on "/zurera/proxy/1.0.0".
void BM_OursToJs(benchmark::State& state) {
  // The final 0 keeps a value already set in the environment.
  setenv("ZURERA_BINARY_DIR", ZURERA_BENCH_BINARY_DIR, 0);
  if (libp2p::testing::JsPeer::script().empty()) {
    state.SkipWithError("js-libp2p peer not installed (scripts/interop-deps build/<preset>)");
    return;
  }
  Loop loop;
  auto js = std::make_unique<libp2p::testing::JsPeer>(loop.io, std::vector<std::string>{});
  auto node = libp2p::Node::create(loop.io.get_executor(), libp2p::Keypair::generate());
  auto peer = run_on<std::optional<libp2p::PeerId>>(loop.io, [&]() -> Task<std::optional<libp2p::PeerId>> {
    // The peer reports its addresses and its id separately; they are joined as
    // "<addrs[0]>/p2p/<peerId>" so that the address also yields the id returned below.
    auto listening = co_await js->wait_event("listening");
    auto address = *libp2p::Multiaddr::parse(listening["addrs"][0].get<std::string>() + "/p2p/" +
                                             listening["peerId"].get<std::string>());
    node->dial(address);
    for (;;) {
      auto event = co_await node->next_event();
      if (std::holds_alternative<libp2p::ConnectionEstablished>(event)) break;
    }
    co_return address.peer_id();
  });
  constexpr std::size_t kJsTransfer = 64 << 20;
  std::vector<std::uint8_t> block(kWrite, 0x5a);
  for (auto _ : state) {
    // Each iteration opens a new stream, as the header announces the byte count of a single sink
    // operation. Opening it and waiting for the reply are part of the measured time.
    bool ok = run_on<bool>(loop.io, [&]() -> Task<bool> {
      std::vector<std::string> protocols(1, "/zurera/proxy/1.0.0");
      auto opened = co_await node->open_stream(*peer, protocols);
      if (!opened) co_return false;
      // One JSON line ended by a line feed, then raw bytes: 67108864 announced, sent as 64 blocks
      // of 1 MiB.
      std::string header = "{\"op\":\"sink\",\"bytes\":" + std::to_string(kJsTransfer) + "}\n";
      auto sent = co_await opened->stream->write(libp2p::as_bytes(header));
      // The first failed write ends the loop through sent.
      for (std::size_t n = 0; sent && n < kJsTransfer; n += kWrite)
        sent = co_await opened->stream->write(block);
      auto ack = co_await libp2p::read_line_message(*opened->stream, 4096);
      co_return sent&& ack.has_value();
    });
    if (!ok) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJsTransfer));
  run_on<bool>(loop.io, [&]() -> Task<bool> {
    node->shutdown();
    js.reset();
    co_return true;
  });
}
// The count is fixed, so a run moves 5 * 64 MiB = 320 MiB.
BENCHMARK(BM_OursToJs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
#endif

// The cipher alone: sealing full Noise frames in place on one core.
void BM_ChaCha20Poly1305_NoiseFrames(benchmark::State& state) {
  zurera::platform::crypto::AeadCipher cipher(zurera::platform::crypto::AeadAlgorithm::chacha20_poly1305,
                                              zurera::platform::crypto::AeadKey{7});
  std::vector<std::uint8_t> frame(libp2p::kMaxNoiseMessage, 0x5a);
  zurera::platform::crypto::AeadNonce nonce{};
  for (auto _ : state) {
    ++nonce[4];
    // Input and output share the buffer: the plaintext is its front part, and the bytes left at
    // the end take the authentication tag. Each pass seals the previous pass's output.
    cipher.seal_into(nonce, std::span(frame).first(libp2p::kMaxNoisePlaintext), {}, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  // Counts plaintext only, without the tag, to compare with the payload rates of the streams
  // above.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * libp2p::kMaxNoisePlaintext));
}
BENCHMARK(BM_ChaCha20Poly1305_NoiseFrames);

}  // namespace

BENCHMARK_MAIN();
