// Three peer cores on 127.0.0.1, each with its swarm manager as the main run
// starts it, meeting through the fake lobby's presence list: what one core's
// attached server offers reaches the others' network catalogue, swarm records
// and local proxy listings, and leaves them when the core leaves.
#include <boost/asio/this_coro.hpp>

#include "api/client_server.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer/tests/support/test_app_state.hpp"
#include "peer/tests/swarm/swarm_fixture.hpp"
#include "peer_core/app_state.hpp"
#include "peer_core/swarm_start.hpp"

namespace zurera::test {
namespace {

namespace asio = boost::asio;

// One peer core: its state, its attached fake Ollama server (if any), its swarm manager and local port.
struct FullCore {
  std::string peer_id;
  std::unique_ptr<FakeLlmServer> ollama;
  // Its swarm manager's: a new local catalogue (its servers' first listing
  // ends after the node started) is announced at once, not at the next tick.
  std::shared_ptr<ResyncChannel> resync;
  std::shared_ptr<AppState> state;
  std::optional<platform::tasks::TaskHandle> manager;
  std::optional<platform::http::Server> server;

  // The network catalogue's entry for a model.
  std::optional<Json> network_entry(const std::string& model) const {
    return state->peer_state->with([&](PeerStateRecord& peer) -> std::optional<Json> {
      for (const auto& entry : peer.network_catalog) {
        if (entry.value("name", "") == model) return entry;
      }
      return std::nullopt;
    });
  }
  std::vector<SwarmStatusView> swarm_views() const {
    return state->peer_state->with([](PeerStateRecord& peer) { return peer.swarm_views; });
  }
};

class SwarmCatalogueTest : public SwarmCores {
 protected:
  // Addresses learned from the lobby are on 127.0.0.1: the tests' setting lets the nodes dial them.
  ScopedEnv allow_local_{"ZURERA_P2P_ALLOW_LOCAL_ADDRS", "1"};
  ScopedEnv announce_{"ZURERA_P2P_ANNOUNCE_HOST", "127.0.0.1"};
  ScopedEnv bootnodes_{"ZURERA_BOOTNODES", std::nullopt};
  ScopedEnv sidecar_{"ZURERA_INFERENCE_SIDECAR", std::nullopt};

  void TearDown() override {
    for (auto& core : cores_) stop(*core);
    SwarmCores::TearDown();
  }

  FullCore& core(std::string peer_id, std::vector<FakeModel> models) {
    auto made = std::make_unique<FullCore>();
    made->peer_id = peer_id;
    ClientConfig config;
    config.peer_id = peer_id;
    config.setup_complete = true;
    config.p2p_mode = NetworkScope::swarm;
    config.lobby_host = lobby_->address();
    config.swarms = {swarm("s1", "catalogue-token")};
    if (!models.empty()) {
      made->ollama = std::make_unique<FakeLlmServer>(FakeLlmKind::ollama);
      made->ollama->set_models(std::move(models));
      LlmServerEntry server;
      server.id = "ol-" + peer_id;
      server.kind = "ollama";
      server.url = made->ollama->base_url();
      server.attached = true;
      config.llm_servers = {server};
    }
    auto db = open_tx_db_at((dir_.path() / (peer_id + ".db")).string());
    EXPECT_TRUE(db) << db.error();
    auto shared = std::make_shared<SharedClientConfig>(config);
    auto peer_state = std::make_shared<PeerState>();
    peer_state->with([&](PeerStateRecord& peer) { peer.peer_id = peer_id; });
    made->resync = make_resync_channel(runtime_.executor());
    made->state = set_up_app_state(peer_state, shared, lobby_->address(), *db, config, made->resync);
    EXPECT_TRUE(runtime_.block_on(sync_llm_registry_api(*made->state->llm_registry, config)));
    cores_.push_back(std::move(made));
    return *cores_.back();
  }

  void start(FullCore& core) {
    const ClientConfig config = core.state->config->snapshot();
    ManagerInputs inputs{.peer_id = core.peer_id,
                         .lobby_host = lobby_->address(),
                         .config = config,
                         .state = core.state,
                         .resync = core.resync,
                         .moderation = nullptr};
    core.manager = platform::tasks::spawn_stoppable(runtime_.executor(), "test swarm manager",
                                                    state_swarm_manager_body()(std::move(inputs)));
  }

  void serve(FullCore& core) {
    const auto context = client_api_context(*core.state);
    auto server = platform::http::Server::start(
        runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, build_client_router(context),
        client_server_middleware("127.0.0.1", context->proxy->settings.local_token), client_server_options());
    ASSERT_TRUE(server) << server.error();
    core.server.emplace(std::move(*server));
  }

  void stop(FullCore& core) {
    if (core.server) core.server->stop();
    core.server.reset();
    if (core.manager) runtime_.block_on(core.manager->stop(std::chrono::seconds(5)));
    core.manager.reset();
  }

  Json get_json(const FullCore& core, const std::string& path) {
    auto http = platform::http::Client::create();
    const std::string url = "http://127.0.0.1:" + std::to_string(core.server->port()) + path;
    auto reply = runtime_.block_on(http->get(url));
    EXPECT_TRUE(reply && reply->ok()) << path;
    return reply ? Json::parse(reply->body, nullptr, false) : Json();
  }

  std::vector<std::unique_ptr<FullCore>> cores_;
};

// Whether `listing` (an array of objects) holds one whose `key` is `name`.
bool lists(const Json& listing, const std::string& key, const std::string& name) {
  if (!listing.is_array()) return false;
  return std::any_of(listing.begin(), listing.end(),
                     [&](const Json& item) { return item.is_object() && item.value(key, "") == name; });
}

TEST_F(SwarmCatalogueTest, AnAttachedModelReachesTheOtherCoresAndLeavesWithItsCore) {
  auto& a = core("peer-a",
                 {FakeModel{.name = "shared", .loaded = true}, FakeModel{.name = "only-a", .loaded = true},
                  FakeModel{.name = "cold-a", .loaded = false}});
  auto& b = core("peer-b", {});
  auto& c = core("peer-c", {FakeModel{.name = "shared", .loaded = true}});
  start(a);
  start(b);
  start(c);
  serve(b);

  // B's network catalogue: "shared" from A and C, "only-a" from A; a model that is not loaded is not offered.
  ASSERT_TRUE(eventually(
      [&] {
        auto shared = b.network_entry("shared");
        return shared && shared->value("_peer_count", 0) == 2 && b.network_entry("only-a");
      },
      std::chrono::seconds(30)));
  const Json shared = *b.network_entry("shared");
  EXPECT_EQ(shared["_loaded_count"], 2);
  EXPECT_EQ(shared["_network_scope"], "swarm");
  EXPECT_EQ(shared["_swarms"], Json::parse(R"([{"swarm_id":"s1","peer_count":2,"loaded_count":2}])"));
  EXPECT_FALSE(b.network_entry("cold-a").has_value());
  EXPECT_EQ((*b.network_entry("only-a"))["_peers"], Json::parse(R"([{"id":"peer-a","loaded":true}])"));

  // B's swarm record: connected, both members counted, the swarm's models.
  ASSERT_TRUE(eventually([&] {
    auto views = b.swarm_views();
    return views.size() == 1 && views[0].p2p_connected &&
           views[0].inbound_peers + views[0].outbound_peers == 2 && views[0].network_models &&
           views[0].network_models->size() == 2;
  }));

  // The local proxy of B lists the swarm's models.
  EXPECT_TRUE(lists(get_json(b, "/v1/models")["data"], "id", "shared"));
  EXPECT_TRUE(lists(get_json(b, "/v1/models")["data"], "id", "only-a"));
  EXPECT_TRUE(lists(get_json(b, "/api/tags")["models"], "name", "only-a"));

  // A leaves: its models go from B's catalogue, C's stay.
  stop(a);
  EXPECT_TRUE(eventually([&] {
    auto left = b.network_entry("shared");
    return !b.network_entry("only-a") && left && left->value("_peer_count", 0) == 1;
  }));
  EXPECT_EQ((*b.network_entry("shared"))["_peers"], Json::parse(R"([{"id":"peer-c","loaded":true}])"));
  EXPECT_FALSE(lists(get_json(b, "/v1/models")["data"], "id", "only-a"));
}

}  // namespace
}  // namespace zurera::test
