// The swarm road beside the local road, side by side in one run. Three ports
// take the same load (bench/proxy_load): the server itself
// (bench/proxy_upstream), the local port of a peer core with that server
// attached (the local road), and the local port of a consumer core whose
// model sits in a swarm, served by a provider's swarm node with the same
// server attached (the swarm road: consumer node → libp2p on 127.0.0.1,
// end-to-end encrypted → provider node → server, and back). Both cores record
// their transactions in stores of their own, as the program does. The
// provider runs on a runtime of its own (two loops), as it would in its own
// process on another machine: the consumer's node shares its loops only with
// the consumer's core. Whole and streamed replies at 1 and 64 clients; any
// failed request fails the run.
//
//   swarm_proxy_bench [rounds = 3]
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/road_bench.hpp"
#include "llm_registry/llm_registry.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/tasks/spawn_stoppable.hpp"
#include "swarm/swarm_proxy.hpp"

namespace {

using namespace zurera;
using namespace std::chrono_literals;
namespace asio = boost::asio;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

constexpr const char* kSwarm = "bench";
constexpr const char* kToken = "bench-token";

class SwarmRoads {
 public:
  explicit SwarmRoads(const bench::Upstream& upstream)
      : lobby_(std::move(*test::FakeLobby::start(runtime.executor()))),
        local(runtime, {.db_path = (dir_.path() / "local.db").string(),
                        .peer_id = "bench-local",
                        .servers = {bench::upstream_entry(upstream)}}) {
    // The provider serves from the same server, through a registry of its own.
    LlmRegistryServices services;
    services.llm_client = std::make_shared<LlmClientCell>(*platform::http::Client::create());
    SharedLlmRegistry registry = new_llm_registry(services);
    ClientConfig servers;
    servers.llm_servers = {bench::upstream_entry(upstream)};
    if (auto synced = provider_runtime.block_on(sync_llm_registry_api(*registry, servers)); !synced)
      throw std::runtime_error(synced.error());
    auto provider = node_context("bench-provider", provider_tx_db());
    provider->llm_registry = registry;
    provider->catalog.advertised = [] {
      LocalAdvertisement advertised;
      advertised.models = {nlohmann::json{{"name", bench::kRoadModel}}};
      return advertised;
    };
    start_node(provider_runtime, provider, {}, make_proxy_command_channel(provider_runtime.executor()));
    std::string address;
    for (int i = 0; i < 500 && address.empty(); ++i) {
      if (auto view = provider->links->view(kSwarm); view && !view->announce_addrs.empty())
        address = view->announce_addrs.front();
      std::this_thread::sleep_for(10ms);
    }
    if (address.empty()) throw std::runtime_error("the provider's node announced no address");

    auto commands = make_proxy_command_channel(runtime.executor());
    consumer_port_.emplace(
        runtime, bench::LocalPort::Parts{
                     .db_path = (dir_.path() / "consumer.db").string(),
                     .peer_id = "bench-consumer",
                     .network_catalog = {nlohmann::json{{"name", bench::kRoadModel}, {"_swarm_id", kSwarm}}},
                     .swarm_commands = commands});
    auto consumer = node_context("bench-consumer", consumer_port_->state->tx_db);
    consumer->request_rates = consumer_port_->state->request_rates;
    auto listed = std::make_shared<std::atomic<bool>>(false);
    consumer->catalog.swarm_models = [listed](const std::string&, ModelList models) {
      if (!models.empty()) *listed = true;
    };
    start_node(runtime, consumer, {address.substr(0, address.find("/p2p/"))}, commands);
    for (int i = 0; i < 1000 && !*listed; ++i) std::this_thread::sleep_for(10ms);
    if (!*listed) throw std::runtime_error("the consumer never saw the provider's model");
  }
  ~SwarmRoads() {
    consumer_port_.reset();
    for (auto& [on, task] : tasks_) on->block_on(stop(task));
  }

  std::uint16_t remote_port() const { return consumer_port_->port(); }

  platform::runtime::Runtime runtime{2};
  platform::runtime::Runtime provider_runtime{2};

 private:
  static asio::awaitable<void> stop(platform::tasks::TaskHandle task) { co_await task.stop(2s); }

  TxDb provider_tx_db() {
    auto db = open_tx_db_at((dir_.path() / "provider.db").string());
    if (!db) throw std::runtime_error(db.error());
    return *db;
  }

  std::shared_ptr<SwarmNodeContext> node_context(const std::string& peer_id, TxDb db) {
    SwarmNodeSettings settings;
    settings.listen = *platform::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
    settings.announce_host = "127.0.0.1";
    settings.allow_local_addresses = true;
    ClientConfig initial;
    initial.peer_id = peer_id;
    initial.swarms.push_back(SwarmMembership{.swarm_id = kSwarm, .p2p_token = kToken});
    auto config = std::make_shared<SharedClientConfig>(std::move(initial));
    return std::make_shared<SwarmNodeContext>(
        SwarmNodeContext{.peer_id = peer_id,
                         .lobby_host = lobby_->address(),
                         .config = config,
                         .http = *platform::http::Client::create(),
                         .tx_db = std::move(db),
                         .connections = std::make_shared<SharedConnectionTable>(),
                         .links = std::make_shared<SwarmLinks>(),
                         .settings = settings,
                         .handlers = swarm_proxy_handlers()});
  }

  void start_node(platform::runtime::Runtime& on, std::shared_ptr<SwarmNodeContext> context,
                  std::vector<std::string> bootnodes, std::shared_ptr<ProxyCommandChannel> commands) {
    SwarmNodeInputs inputs{.context = std::move(context),
                           .swarm_id = kSwarm,
                           .p2p_token = kToken,
                           .bootnodes = std::move(bootnodes),
                           .proxy_commands = std::move(commands),
                           .model_starts = nullptr};
    tasks_.emplace_back(&on,
                        platform::tasks::spawn_stoppable(on.executor(), "bench swarm node",
                                                         [](SwarmNodeInputs inputs) -> asio::awaitable<void> {
                                                           (void)co_await run_swarm_node(std::move(inputs));
                                                         }(std::move(inputs))));
  }

  test::TempDir dir_;
  std::unique_ptr<test::FakeLobby> lobby_;

 public:
  bench::LocalPort local;

 private:
  std::optional<bench::LocalPort> consumer_port_;
  std::vector<std::pair<platform::runtime::Runtime*, platform::tasks::TaskHandle>> tasks_;
};

}  // namespace

int main(int argc, char** argv) {
  return bench::road_main<SwarmRoads>(
      argc, argv, "swarm", "consumer core → swarm (libp2p, end-to-end encrypted) → provider core → server");
}
