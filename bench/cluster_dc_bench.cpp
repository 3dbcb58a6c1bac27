// The cluster data-channel path against a local request to the same (fake)
// server: the time of a streamed reply whose events arrive as fast as the
// server sends them; the difference per event is the latency the path adds.
// The path is two webrtcbin peer connections in one process with the
// encrypted data-channel service on both ends (request sealed, reply in
// sealed pieces, both sides accounting); the local request goes straight to
// the server. Both read the reply as it arrives.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "cluster/dc_hooks.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/webrtc/tests/loopback_pair.hpp"

namespace {

using namespace zurera;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using platform::webrtc::DataChannel;
using platform::webrtc::testing::LoopbackPair;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

constexpr const char* kCluster = "bench-cluster";

std::string token_event(int i) {
  return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"t" +
         std::to_string(i) + " \"}}]}\n\n";
}

nlohmann::json body() {
  return {{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", true}};
}

struct World {
  World() {
    llm.set_models({test::FakeModel{.name = "m1", .loaded = true}});
    LlmRegistryServices services;
    services.llm_client = std::make_shared<LlmClientCell>(*platform::http::Client::create());
    registry = new_llm_registry(services);
    ClientConfig servers;
    servers.llm_servers = {LlmServerEntry{.id = "ol", .kind = "ollama", .url = llm.base_url(), .attached = true}};
    (void)runtime.block_on(sync_llm_registry_api(*registry, servers));
    consumer = make_data_channel_hooks(context("bench-consumer"));
    provider = make_data_channel_hooks(context("bench-provider"));

    pair.a.pc = *platform::webrtc::PeerConnection::create(pair.io.get_executor(), {});
    pair.b.pc = *platform::webrtc::PeerConnection::create(pair.io.get_executor(), {});
    pair.a.channel = *pair.a.pc->create_data_channel("secure-chat");
    DataChannel::Handlers a = platform::webrtc::testing::recording(pair.a);
    a.on_message = consumer.make_message_handler(consumer_end());
    pair.a.channel->start(std::move(a));
    pair.b.pc->on_data_channel([this](std::shared_ptr<DataChannel> remote) {
      pair.b.channel = remote;
      DataChannel::Handlers b = platform::webrtc::testing::recording(pair.b);
      DataChannelPeer peer{.cluster_id = kCluster,
                           .remote_peer_id = "bench-consumer",
                           .channel = remote,
                           .role = DataChannelRole::provider,
                           .approved_model = std::nullopt};
      b.on_message = provider.make_message_handler(peer);
      remote->start(std::move(b));
    });
    (void)pair.run(LoopbackPair::negotiate(pair.a.pc, pair.b.pc));
    connected = pair.run_until([&] { return pair.a.open && pair.b.open; });
  }

  DataChannelServiceContext context(const std::string& peer_id) {
    DataChannelServiceContext ctx(*open_tx_db_at((dir.path() / (peer_id + ".db")).string()));
    ctx.config = std::make_shared<SharedClientConfig>();
    ctx.config->config.peer_id = peer_id;
    ctx.config->config.clusters.push_back(ClusterMembership{.cluster_id = kCluster, .cluster_password = "pw"});
    ctx.llm_registry = registry;
    ctx.request_rates = std::make_shared<RequestRateTracker>();
    return ctx;
  }

  DataChannelPeer consumer_end() {
    return DataChannelPeer{.cluster_id = kCluster,
                           .remote_peer_id = "bench-provider",
                           .channel = pair.a.channel,
                           .role = DataChannelRole::consumer,
                           .approved_model = std::nullopt};
  }

  // Microseconds until the reply ended; 0 when nothing came.
  double through_channel() {
    const auto start = Clock::now();
    auto reply = make_proxy_reply_channel(pair.io.get_executor());
    ProxyCommand command{.model = "m1", .path = "/v1/chat/completions", .cluster_id = kCluster, .body = body(),
                         .reply = std::move(reply.sender)};
    platform::runtime::spawn(pair.io.get_executor(), "bench request",
                             consumer.send_proxy_request(consumer_end(), std::move(command)));
    const std::size_t bytes = pair.run(drain(std::move(reply.receiver)));
    return bytes == 0 ? 0 : std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

  static asio::awaitable<std::size_t> drain(ProxyReplyReceiver receiver) {
    std::size_t bytes = 0;
    for (;;) {
      auto wait = co_await receiver.receive(30s);
      if (wait.outcome != ProxyReplyWait::Outcome::item) break;
      bytes += wait.item.kind == ProxyReplyItem::Kind::chunk ? wait.item.text.size() : 0;
    }
    co_return bytes;
  }

  double local() {
    const auto start = Clock::now();
    const std::size_t bytes = pair.run(local_request(llm.base_url() + "/v1/chat/completions"));
    return bytes == 0 ? 0 : std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

  static asio::awaitable<std::size_t> local_request(std::string url) {
    auto client = platform::http::Client::create();
    platform::http::ClientRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.set("Content-Type", "application/json");
    request.body = body().dump();
    auto stream = co_await client->send_streamed(std::move(request));
    std::size_t bytes = 0;
    while (stream) {
      auto chunk = co_await stream->next_chunk();
      if (!chunk || !*chunk) break;
      bytes += (*chunk)->size();
    }
    co_return bytes;
  }

  test::TempDir dir;
  platform::runtime::Runtime runtime{1};
  test::FakeLlmServer llm{test::FakeLlmKind::ollama};
  SharedLlmRegistry registry;
  DataChannelHooks consumer;
  DataChannelHooks provider;
  LoopbackPair pair;
  bool connected = false;
};

World& world() {
  static World instance;
  return instance;
}

// range(0): events in the reply.
void reply_stream(benchmark::State& state, bool through) {
  World& w = world();
  if (!w.connected) {
    state.SkipWithError("the channel did not open");
    return;
  }
  const int events = static_cast<int>(state.range(0));
  std::vector<std::string> pieces;
  for (int i = 0; i < events; ++i) pieces.push_back(token_event(i));
  pieces.push_back("data: [DONE]\n\n");
  w.llm.set_chat_pieces(pieces);
  double total = 0;
  for (auto _ : state) {
    const double us = through ? w.through_channel() : w.local();
    if (us == 0) {
      state.SkipWithError("no reply");
      return;
    }
    state.SetIterationTime(us / 1e6);
    total += us;
  }
  state.counters["per_event_us"] = total / static_cast<double>(state.iterations()) / (events + 1);
}

void local_stream(benchmark::State& state) { reply_stream(state, false); }
void channel_stream(benchmark::State& state) { reply_stream(state, true); }

BENCHMARK(local_stream)->Arg(1)->Arg(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(channel_stream)->Arg(1)->Arg(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
