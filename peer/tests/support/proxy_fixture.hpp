#pragma once
// The local port in one process with its real routers and middleware, in front
// of a fake Ollama server ("llama-local") and a fake OpenAI-compatible server
// of kind "vllm" ("gpt-local"), a network catalogue of models that only peers
// hold, and a fake swarm manager answering for them. Setup is complete and the
// peer has an id, so local replies are recorded as "local" transactions.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/client_server.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/fake_proxy_manager.hpp"
#include "peer/tests/support/test_app_state.hpp"
#include "peer_core/app_state.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "tx_db/transaction_listing.hpp"

namespace zurera::test {

// Designated initialisers name only the fields the fixture is about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

inline constexpr const char* kFixturePeerId = "11111111-2222-4333-8444-555555555555";

class ProxyFixture {
 public:
  // The fake manager's silent peer is given up after `reply_idle` (short, so
  // those tests are quick); tests that cross a real swarm pass a generous one.
  explicit ProxyFixture(std::chrono::milliseconds reply_idle = std::chrono::milliseconds(300)) {
    ollama.set_models({FakeModel{.name = "llama-local", .loaded = true}});
    openai.set_models({FakeModel{.name = "gpt-local"}});
    const FakeToolCall call{"get_weather", R"({"city":"Oslo"})"};
    ollama.set_tool_call(call);
    openai.set_tool_call(call);

    auto db = open_tx_db_at((dir.path() / "tx.db").string());
    if (!db) throw std::runtime_error(db.error());
    config->update([&](ClientConfig& current) {
      current.p2p_mode = NetworkScope::both;
      current.llm_servers = {
          LlmServerEntry{
              .id = "ol", .kind = "ollama", .url = ollama.base_url(), .attached = true, .order = 0},
          LlmServerEntry{.id = "oa", .kind = "vllm", .url = openai.base_url(), .attached = true, .order = 1}};
    });
    peer_state->with([&](PeerStateRecord& peer) {
      peer.peer_id = kFixturePeerId;
      peer.network_catalog = {nlohmann::json{{"name", "gpt-local"}, {"_swarm_id", "swarm-1"}},
                              nlohmann::json{{"name", "only-cluster"}, {"_cluster_id", "cluster-1"}},
                              nlohmann::json{{"name", "remote-chat"},
                                             {"_swarms", {{{"swarm_id", "swarm-1"}, {"peer_count", 2}}}}},
                              nlohmann::json{{"name", "remote-error"}, {"_swarm_id", "swarm-1"}},
                              nlohmann::json{{"name", "remote-silent"}, {"_swarm_id", "swarm-1"}},
                              nlohmann::json{{"name", "remote-unserved"}, {"_swarm_id", "swarm-2"}}};
      peer.swarm_proxy_commands = manager.channel();
    });

    state = set_up_app_state(peer_state, config, "127.0.0.1:1", *db, config->snapshot());
    state->proxy_remote_limits.reply_idle_timeout = reply_idle;

    const auto synced = runtime.block_on(sync_llm_registry_api(*state->llm_registry, config->snapshot()));
    if (!synced) throw std::runtime_error(synced.error());
    const LocalCatalog catalog =
        runtime.block_on(rebuild_model_catalog(*state->llm_registry, GpuProbeMode::Off));
    publish_local_catalog(*peer_state, catalog);

    const auto context = client_api_context(*state);
    auto server = platform::http::Server::start(
        runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, build_client_router(context),
        client_server_middleware("127.0.0.1", context->proxy->settings.local_token), client_server_options());
    if (!server) throw std::runtime_error(server.error());
    server_.emplace(std::move(*server));
    store_holders_ = state->tx_db.key_file().use_count();
  }
  ~ProxyFixture() {
    if (server_) server_->stop();
    manager.stop();
    // Usage records are background tasks that hold the store while their job
    // runs; the runtime must outlive them (bounded wait).
    for (int i = 0; i < 500 && state->tx_db.key_file().use_count() > store_holders_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::uint16_t port() const { return server_->port(); }

  // The "local" transactions recorded so far (the store job runs after the reply).
  std::vector<LocalTransactionView> transactions() {
    auto listed = runtime.block_on(tx_db_list_transactions(state->tx_db, 100, 0));
    return listed ? *listed : std::vector<LocalTransactionView>{};
  }

  // Waits (bounded) until the store holds `count` transactions.
  std::vector<LocalTransactionView> transactions_when(std::size_t count) {
    for (int i = 0; i < 200; ++i) {
      auto rows = transactions();
      if (rows.size() >= count) return rows;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return transactions();
  }

  TempDir dir;
  platform::runtime::Runtime runtime{2};
  FakeLlmServer ollama{FakeLlmKind::ollama};
  FakeLlmServer openai{FakeLlmKind::openai};
  std::shared_ptr<SharedClientConfig> config = std::make_shared<SharedClientConfig>();
  std::shared_ptr<PeerState> peer_state = std::make_shared<PeerState>();
  FakeProxyManager manager{runtime.executor()};
  std::shared_ptr<AppState> state;

 private:
  std::optional<platform::http::Server> server_;
  long store_holders_ = 0;
};

#pragma GCC diagnostic pop

}  // namespace zurera::test
