#pragma once
// Two cores of one swarm on 127.0.0.1 with the proxy transport: a provider
// with a fake Ollama server attached and a consumer whose proxy commands the
// test sends itself. Both hold the swarm's membership (and so its room key);
// the consumer reaches the provider through it as an ordinary bootnode.
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "llm_registry/llm_registry.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/one_server_registry.hpp"
#include "peer/tests/support/reply_collect.hpp"
#include "peer/tests/swarm/swarm_fixture.hpp"
#include "platform/tasks/spawn_stoppable.hpp"
#include "sidecar/vault_listener.hpp"
#include "swarm/swarm_proxy.hpp"
#include "tx_db/transaction_listing.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zurera::test {

inline constexpr const char* kProxySwarm = "s1";
inline constexpr const char* kProxyToken = "swarm-proxy-token";
// A request whose reply stays silent this long is given up.
inline constexpr std::chrono::seconds kSilentReplyBound{3};

class SwarmProxyCores : public SwarmCores {
 protected:
  // The provider's one attached server: Ollama, or another kind (its registry kind named).
  explicit SwarmProxyCores(FakeLlmKind llm_kind = FakeLlmKind::ollama, std::string registry_kind = "ollama")
      : llm(llm_kind), llm_registry_kind_(std::move(registry_kind)) {}

  void SetUp() override {
    SwarmCores::SetUp();
    // The server lists what the provider advertises: a peer's request is
    // served only for a model one of its servers hosts.
    llm.set_models(
        {FakeModel{.name = "m1", .loaded = true}, FakeModel{.name = "swarm-chat", .loaded = true}});
    provider_core.emplace(proxy_core("peer-provider"));
    consumer_core.emplace(proxy_core("peer-consumer"));
    Core& provider = *provider_core;
    Core& consumer = *consumer_core;

    auto made = runtime_.block_on(test::one_server_registry(llm, llm_registry_kind_));
    ASSERT_TRUE(made) << made.error();
    registry = *made;
    auto context = std::make_shared<SwarmNodeContext>(*provider.context);
    context->llm_registry = registry;
    // Empty until a test runs an inference vault there.
    context->vault = provider_vault;
    // The provider advertises the models the tests ask for, so the consumer's ranking names it.
    context->catalog.advertised = [] {
      LocalAdvertisement advertised;
      advertised.models = {nlohmann::json{{"name", "m1"}}, nlohmann::json{{"name", "swarm-chat"}}};
      return advertised;
    };
    provider.context = context;
    auto consumer_context = std::make_shared<SwarmNodeContext>(*consumer.context);
    consumer_context->catalog.swarm_models = [listed = consumer_models](const std::string&,
                                                                        ModelList models) {
      std::lock_guard lock(listed->mutex);
      listed->models = std::move(models);
    };
    consumer.context = consumer_context;

    start_with_commands(provider, {}, false);
    const std::string address = announce_of(provider, kProxySwarm);
    provider_libp2p = provider.view(kProxySwarm)->local_peer_id;
    on_provider_listening(address);
    start_with_commands(consumer, {address.substr(0, address.find("/p2p/"))}, true);
    ASSERT_TRUE(eventually([&] { return sees(consumer, kProxySwarm, provider_libp2p); }));
    ASSERT_TRUE(eventually([&] { return !providers_listed("m1").empty(); }));
  }

  // The client peer ids the consumer's swarm model list names for `model`.
  std::vector<std::string> providers_listed(const std::string& model) const {
    std::lock_guard lock(consumer_models->mutex);
    std::vector<std::string> ids;
    for (const auto& entry : consumer_models->models) {
      if (entry.value("name", "") != model) continue;
      for (const auto& peer : entry.value("_peers", nlohmann::json::array()))
        ids.push_back(peer.value("id", ""));
    }
    return ids;
  }

  // Hooks of a fixture that stands between the two: the settings of a core's
  // node, and the provider's announced address before the consumer dials it.
  virtual void adjust_settings(SwarmNodeSettings&) {}
  virtual void on_provider_listening(const std::string&) {}

  Core proxy_core(std::string peer_id) {
    SwarmNodeSettings settings = fast_local_settings();
    settings.proxy_reply_timeout = kSilentReplyBound;
    adjust_settings(settings);
    Core core = make_core(std::move(peer_id), settings);
    auto context = std::make_shared<SwarmNodeContext>(*core.context);
    context->handlers = swarm_proxy_handlers();
    context->request_rates = std::make_shared<RequestRateTracker>();
    context->config = std::make_shared<SharedClientConfig>();
    context->config->update([](ClientConfig& config) {
      config.swarms.push_back(SwarmMembership{.swarm_id = kProxySwarm, .p2p_token = kProxyToken});
    });
    core.context = context;
    return core;
  }

  void start_with_commands(const Core& core, std::vector<std::string> bootnodes, bool is_consumer) {
    auto commands = make_proxy_command_channel(runtime_.executor());
    if (is_consumer) consumer_commands = commands;
    SwarmNodeInputs inputs{.context = core.context,
                           .swarm_id = kProxySwarm,
                           .p2p_token = kProxyToken,
                           .bootnodes = std::move(bootnodes),
                           .proxy_commands = commands,
                           .model_starts = nullptr};
    tasks_.push_back(platform::tasks::spawn_stoppable(
        runtime_.executor(), "test swarm node", [](SwarmNodeInputs inputs) -> boost::asio::awaitable<void> {
          (void)co_await run_swarm_node(std::move(inputs));
        }(std::move(inputs))));
  }

  static nlohmann::json chat_body(bool stream) {
    return nlohmann::json{
        {"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", stream}};
  }

  // Runs the provider's inference vault over its configuration, servers and store.
  void start_vault() {
    VaultContext context{.config = provider().context->config,
                         .registry = registry,
                         .db = provider().db,
                         .proofs = std::make_shared<VaultProofs>()};
    tasks_.push_back(platform::tasks::spawn_stoppable(runtime_.executor(), "test inference vault",
                                                      run_inference_vault_listener(context, provider_vault)));
    ASSERT_TRUE(eventually([&] { return !provider_vault->path().empty(); }));
  }

  // Sends a command to the consumer's node and collects its reply (each wait bounded).
  CollectedReply command(nlohmann::json body, std::string path = "/v1/chat/completions") {
    return runtime_.block_on(collect(consumer_commands, std::move(body), std::move(path)));
  }

  // Two commands at once.
  std::pair<CollectedReply, CollectedReply> two_commands(nlohmann::json first, nlohmann::json second) {
    return runtime_.block_on(both(consumer_commands, std::move(first), std::move(second)));
  }
  static boost::asio::awaitable<std::pair<CollectedReply, CollectedReply>> both(
      std::shared_ptr<ProxyCommandChannel> channel, nlohmann::json first, nlohmann::json second) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto a = collect(channel, std::move(first), "/v1/chat/completions");
    auto b = collect(channel, std::move(second), "/v1/chat/completions");
    auto [x, y] = co_await (std::move(a) && std::move(b));
    co_return std::make_pair(std::move(x), std::move(y));
  }

  static boost::asio::awaitable<CollectedReply> collect(std::shared_ptr<ProxyCommandChannel> channel,
                                                        nlohmann::json body, std::string path) {
    auto reply = make_proxy_reply_channel(co_await boost::asio::this_coro::executor);
    ProxyCommand command{.model = "m1",
                         .path = std::move(path),
                         .peer_id = std::nullopt,
                         .cluster_id = std::nullopt,
                         .swarm_id = SwarmId(kProxySwarm),
                         .body = std::move(body),
                         .reply = std::move(reply.sender)};
    co_await channel->async_send(boost::system::error_code(), std::move(command), boost::asio::use_awaitable);
    co_return co_await collect_reply(reply.receiver);
  }

  // The store's transactions of a core, once there are `count` (bounded wait).
  std::vector<LocalTransactionView> transactions_when(const Core& core, std::size_t count) {
    std::vector<LocalTransactionView> rows;
    eventually([&] {
      auto listed = runtime_.block_on(tx_db_list_transactions(core.db, 100, 0));
      rows = listed ? *listed : std::vector<LocalTransactionView>{};
      return rows.size() >= count;
    });
    return rows;
  }

  // The consumer's last swarm model list.
  struct ListedModels {
    std::mutex mutex;
    ModelList models;
  };
  std::shared_ptr<ListedModels> consumer_models = std::make_shared<ListedModels>();
  FakeLlmServer llm;
  std::string llm_registry_kind_;
  SharedLlmRegistry registry;
  std::shared_ptr<VaultEndpoint> provider_vault = std::make_shared<VaultEndpoint>();
  Core& provider() { return *provider_core; }
  Core& consumer() { return *consumer_core; }
  std::optional<Core> provider_core;
  std::optional<Core> consumer_core;
  std::string provider_libp2p;
  std::shared_ptr<ProxyCommandChannel> consumer_commands;
};

}  // namespace zurera::test

#pragma GCC diagnostic pop
