// The swarm path against a local request to the same (fake) server: time to
// the first reply line and the time of a long streamed reply, whose
// difference divided by its events is the latency the swarm path adds to each
// event. The swarm path is two swarm nodes on 127.0.0.1 (consumer and
// provider, end-to-end encrypted); the local request goes straight to the
// server. Both read the reply as it arrives.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "llm_registry/llm_registry.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tasks/spawn_stoppable.hpp"
#include "swarm/swarm_proxy.hpp"

namespace {

using namespace zurera;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

constexpr const char* kSwarm = "bench";
constexpr const char* kToken = "bench-token";

// One SSE event of about the size a token event has.
std::string token_event(int i) {
  return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"t" +
         std::to_string(i) + " \"}}]}\n\n";
}

struct Timing {
  double first_line_us = 0;
  double total_us = 0;
  std::size_t bytes = 0;
};

struct World {
  World() {
    lobby = std::move(*test::FakeLobby::start(runtime.executor()));
    llm.set_models({test::FakeModel{.name = "m1", .loaded = true}});
    LlmRegistryServices services;
    services.llm_client = std::make_shared<LlmClientCell>(*platform::http::Client::create());
    registry = new_llm_registry(services);
    ClientConfig servers;
    servers.llm_servers = {LlmServerEntry{.id = "ol", .kind = "ollama", .url = llm.base_url(), .attached = true,
                                          .order = 0}};
    (void)runtime.block_on(sync_llm_registry_api(*registry, servers));
    provider = context("bench-provider");
    provider->llm_registry = registry;
    consumer = context("bench-consumer");
    start(provider, {}, nullptr);
    std::string address;
    for (int i = 0; i < 500 && address.empty(); ++i) {
      if (auto view = provider->links->view(kSwarm); view && !view->announce_addrs.empty())
        address = view->announce_addrs.front();
      std::this_thread::sleep_for(10ms);
    }
    commands = make_proxy_command_channel(runtime.executor());
    start(consumer, {address.substr(0, address.find("/p2p/"))}, commands);
    for (int i = 0; i < 1000; ++i) {
      auto view = consumer->links->view(kSwarm);
      if (view && !view->connected_peers.empty()) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~World() {
    for (auto& task : tasks) runtime.block_on(stop(task));
  }
  static asio::awaitable<void> stop(platform::tasks::TaskHandle task) { co_await task.stop(2s); }

  std::shared_ptr<SwarmNodeContext> context(const std::string& peer_id) {
    auto db = open_tx_db_at((dir.path() / (peer_id + ".db")).string());
    SwarmNodeSettings settings;
    settings.listen = *platform::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
    settings.announce_host = "127.0.0.1";
    settings.allow_local_addresses = true;
    auto config = std::make_shared<SharedClientConfig>();
    config->config.swarms.push_back(SwarmMembership{.swarm_id = kSwarm, .p2p_token = kToken});
    return std::make_shared<SwarmNodeContext>(SwarmNodeContext{.peer_id = peer_id,
                                                               .lobby_host = lobby->address(),
                                                               .config = config,
                                                               .http = *platform::http::Client::create(),
                                                               .tx_db = *db,
                                                               .connections = std::make_shared<SharedConnectionTable>(),
                                                               .links = std::make_shared<SwarmLinks>(),
                                                               .settings = settings,
                                                               .handlers = swarm_proxy_handlers()});
  }

  void start(std::shared_ptr<SwarmNodeContext> ctx, std::vector<std::string> bootnodes,
             std::shared_ptr<ProxyCommandChannel> channel) {
    SwarmNodeInputs inputs{.context = ctx,
                           .swarm_id = kSwarm,
                           .p2p_token = kToken,
                           .bootnodes = std::move(bootnodes),
                           .proxy_commands = channel ? channel : make_proxy_command_channel(runtime.executor()),
                           .model_starts = nullptr};
    tasks.push_back(platform::tasks::spawn_stoppable(
        runtime.executor(), "bench swarm node", [](SwarmNodeInputs inputs) -> asio::awaitable<void> {
          (void)co_await run_swarm_node(std::move(inputs));
        }(std::move(inputs))));
  }

  static nlohmann::json body() {
    return {{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", true}};
  }

  static asio::awaitable<Timing> swarm_request(std::shared_ptr<ProxyCommandChannel> channel) {
    const auto start = Clock::now();
    auto reply = make_proxy_reply_channel(co_await asio::this_coro::executor);
    ProxyCommand command{.model = "m1", .path = "/v1/chat/completions", .swarm_id = kSwarm, .body = body(),
                         .reply = std::move(reply.sender)};
    co_await channel->async_send(boost::system::error_code(), std::move(command), asio::use_awaitable);
    Timing timing;
    for (;;) {
      auto wait = co_await reply.receiver.receive(30s);
      if (wait.outcome != ProxyReplyWait::Outcome::item) break;
      if (timing.bytes == 0)
        timing.first_line_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      timing.bytes += wait.item.text.size();
    }
    timing.total_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    co_return timing;
  }

  static asio::awaitable<Timing> local_request(std::string url) {
    const auto start = Clock::now();
    auto client = platform::http::Client::create();
    platform::http::ClientRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.set("Content-Type", "application/json");
    request.body = body().dump();
    auto stream = co_await client->send_streamed(std::move(request));
    Timing timing;
    while (stream) {
      auto chunk = co_await stream->next_chunk();
      if (!chunk || !*chunk) break;
      if (timing.bytes == 0)
        timing.first_line_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      timing.bytes += (*chunk)->size();
    }
    timing.total_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    co_return timing;
  }

  test::TempDir dir;
  platform::runtime::Runtime runtime{2};
  std::unique_ptr<test::FakeLobby> lobby;
  test::FakeLlmServer llm{test::FakeLlmKind::ollama};
  SharedLlmRegistry registry;
  std::shared_ptr<SwarmNodeContext> provider;
  std::shared_ptr<SwarmNodeContext> consumer;
  std::shared_ptr<ProxyCommandChannel> commands;
  std::vector<platform::tasks::TaskHandle> tasks;
};

World& world() {
  static World instance;
  return instance;
}

// range(0): events in the reply; arg 1: through the swarm.
void reply_stream(benchmark::State& state, bool swarm) {
  World& w = world();
  const int events = static_cast<int>(state.range(0));
  std::vector<std::string> pieces;
  for (int i = 0; i < events; ++i) pieces.push_back(token_event(i));
  pieces.push_back("data: [DONE]\n\n");
  w.llm.set_chat_pieces(pieces);
  double first = 0;
  double total = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Timing timing = swarm ? w.runtime.block_on(World::swarm_request(w.commands))
                                : w.runtime.block_on(World::local_request(w.llm.base_url() + "/v1/chat/completions"));
    if (timing.bytes == 0) state.SkipWithError("no reply");
    state.SetIterationTime(timing.total_us / 1e6);
    first += timing.first_line_us;
    total += timing.total_us;
    bytes += timing.bytes;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_line_us"] = first / n;
  state.counters["per_event_us"] = total / n / (events + 1);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void local_stream(benchmark::State& state) { reply_stream(state, false); }
void swarm_stream(benchmark::State& state) { reply_stream(state, true); }

BENCHMARK(local_stream)->Arg(1)->Arg(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(swarm_stream)->Arg(1)->Arg(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
