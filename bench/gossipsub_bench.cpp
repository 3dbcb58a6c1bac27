// Gossip messages per second through a two-node connection on loopback:
// our node to our node (a loop and a thread each), our node to the js-libp2p
// test peer, and the js peer to our node. Each iteration publishes a burst
// and ends when the other side has taken every message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "bench/libp2p_bench_loop.hpp"
#include "platform/libp2p/node.hpp"
#ifdef ZURERA_BENCH_JS_PEER
#include "platform/libp2p/tests/js_peer.hpp"
#endif

namespace libp2p = zurera::platform::libp2p;
namespace asio = boost::asio;
using libp2p::Task;

namespace {

const std::string kTopic = "bench/gossip";
constexpr int kBurst = 2000;

using zurera::bench::Loop;
using zurera::bench::run_on;

std::shared_ptr<libp2p::Node> gossip_node(asio::io_context& io) {
  libp2p::NodeConfig config;
  config.gossipsub = libp2p::GossipsubConfig{};
  auto node = libp2p::Node::create(io.get_executor(), libp2p::Keypair::generate(), config);
  node->subscribe(kTopic);
  return node;
}

// Waits for the next event of type T (others are dropped).
template <typename T>
Task<T> next_of(libp2p::Node& node) {
  for (;;) {
    auto event = co_await node.next_event();
    if (auto* wanted = std::get_if<T>(&event)) co_return std::move(*wanted);
  }
}

// Takes `count` gossip messages off the node.
Task<bool> receive(libp2p::Node& node, int count) {
  for (int i = 0; i < count; ++i) co_await next_of<libp2p::GossipsubMessage>(node);
  co_return true;
}

// Publishes `count` messages, yielding when the router reports no room for
// them; false when publishing fails for another reason.
Task<bool> publish(libp2p::Node& node, int count, std::size_t size) {
  std::vector<std::uint8_t> body(size, 0x5a);
  for (int i = 0; i < count; ++i) {
    auto id = node.publish(kTopic, body);
    if (!id) co_return false;
  }
  co_return true;
}

void BM_GossipOursToOurs(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  Loop sender_loop, receiver_loop;
  auto receiver = gossip_node(receiver_loop.io);
  auto sender = gossip_node(sender_loop.io);
  auto address = run_on<libp2p::Multiaddr>(receiver_loop.io, [&]() -> Task<libp2p::Multiaddr> {
    receiver->listen(*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    auto listening = co_await next_of<libp2p::NewListenAddr>(*receiver);
    co_return listening.address.push_p2p(receiver->local_peer_id());
  });
  run_on<bool>(sender_loop.io, [&]() -> Task<bool> {
    sender->dial(address);
    co_await next_of<libp2p::GossipsubSubscribed>(*sender);
    co_return true;
  });
  run_on<bool>(receiver_loop.io, [&]() -> Task<bool> {
    co_await next_of<libp2p::GossipsubSubscribed>(*receiver);
    co_return true;
  });
  for (auto _ : state) {
    auto received = std::async(std::launch::async, [&] {
      return run_on<bool>(receiver_loop.io, [&] { return receive(*receiver, kBurst); });
    });
    if (!run_on<bool>(sender_loop.io, [&] { return publish(*sender, kBurst, size); }))
      state.SkipWithError("publish failed");
    received.get();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * size));
  run_on<bool>(sender_loop.io, [&]() -> Task<bool> {
    sender->shutdown();
    co_return true;
  });
  run_on<bool>(receiver_loop.io, [&]() -> Task<bool> {
    receiver->shutdown();
    co_return true;
  });
}
BENCHMARK(BM_GossipOursToOurs)->Arg(64)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef ZURERA_BENCH_JS_PEER
// Our node and the js peer, joined on the topic, on one loop.
struct WithJs {
  Loop loop;
  std::unique_ptr<libp2p::testing::JsPeer> js;
  std::shared_ptr<libp2p::Node> node;
  bool ready = false;

  WithJs() {
    setenv("ZURERA_BINARY_DIR", ZURERA_BENCH_BINARY_DIR, 0);
    if (libp2p::testing::JsPeer::script().empty()) return;
    js = std::make_unique<libp2p::testing::JsPeer>(
        loop.io, std::vector<std::string>{"--topic", kTopic, "--count-gossip"});
    node = gossip_node(loop.io);
    ready = run_on<bool>(loop.io, [&]() -> Task<bool> {
      auto listening = co_await js->wait_event("listening");
      node->dial(*libp2p::Multiaddr::parse(listening["addrs"][0].get<std::string>()));
      co_await next_of<libp2p::GossipsubSubscribed>(*node);
      co_return true;
    });
  }
  ~WithJs() {
    if (!node) return;
    run_on<bool>(loop.io, [&]() -> Task<bool> {
      node->shutdown();
      js.reset();
      co_return true;
    });
  }
  // How many messages js has taken so far.
  Task<long> js_count() {
    js->send("gossip-count");
    auto count = co_await js->wait_event("gossip-count");
    co_return count["n"].get<long>();
  }
};

void BM_GossipOursToJs(benchmark::State& state) {
  WithJs pair;
  if (!pair.ready) {
    state.SkipWithError("js-libp2p peer not installed (scripts/interop-deps build/<preset>)");
    return;
  }
  long expected = 0;
  for (auto _ : state) {
    expected += kBurst;
    bool ok = run_on<bool>(pair.loop.io, [&]() -> Task<bool> {
      const bool published = co_await publish(*pair.node, kBurst, 256);
      if (!published) co_return false;
      asio::steady_timer timer(pair.loop.io);
      while (true) {
        const long received = co_await pair.js_count();
        if (received >= expected) break;
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return true;
    });
    if (!ok) state.SkipWithError("publish failed");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_GossipOursToJs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_GossipJsToOurs(benchmark::State& state) {
  WithJs pair;
  if (!pair.ready) {
    state.SkipWithError("js-libp2p peer not installed (scripts/interop-deps build/<preset>)");
    return;
  }
  for (auto _ : state) {
    pair.js->send("pubmany " + kTopic + " " + std::to_string(kBurst) + " 256");
    run_on<bool>(pair.loop.io, [&] { return receive(*pair.node, kBurst); });
    run_on<bool>(pair.loop.io, [&]() -> Task<bool> {
      co_await pair.js->wait_event("pubmany");
      co_return true;
    });
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_GossipJsToOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
#endif

}  // namespace

BENCHMARK_MAIN();
