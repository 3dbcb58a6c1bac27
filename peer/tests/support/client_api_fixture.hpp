/*
 * Runs the client API behind a real loopback server, so that call() reaches it as an outside HTTP
 * client would. The constructor starts the fake lobby once; start() then builds the store, shared
 * configuration, application state and router, and ends with the listening server. A further
 * start() replaces these with a new set, while the lobby, the temporary folder and the runtime
 * stay. The other helpers look behind the API at what a request changed.
 */
#pragma once
// A client API server over a real socket, with the fake lobby (two clusters,
// "europe" and "lab"), a real store and a configuration file in a temporary
// folder, and a network-control channel whose start messages can be counted.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/client_server.hpp"
#include "config/client_config_file.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "peer/tests/support/raw_http.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer_core/app_state.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera::test {

namespace http = platform::http;

const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

class ClientApiFixture : public ::testing::Test {
 protected:
  ClientApiFixture() {
    auto lobby = FakeLobby::start(rt_.executor());
    EXPECT_TRUE(lobby) << lobby.error();
    lobby_ = std::move(*lobby);
    lobby_->add_cluster(FakeLobby::Cluster::named("europe"));
    lobby_->add_cluster(FakeLobby::Cluster::named("lab"));
    start({});
  }
  ~ClientApiFixture() override {
    if (server_) server_->stop();
  }

  // The constructor has already called this once with the defaults, so a test that sets
  // hub_base_url_, offer_clock_, resync_ or moderation_ must call start() again for them to take
  // effect. The control channel is new each time, so messages left unread in the old one are not
  // counted later.
  void start(ClientConfig config) {
    if (server_) server_->stop();
    auto db = open_tx_db_at((dir_.path() / "tx.db").string());
    EXPECT_TRUE(db) << db.error();
    // Replaces whatever host the caller gave; it must come before shared_ is built, which takes
    // its values from config.
    config.lobby_host = lobby_->address();
    shared_ = std::make_shared<SharedClientConfig>(config);
    control_ = std::make_shared<NetworkControlChannel>(rt_.executor(), kNetworkControlCapacity);
    auto peer = std::make_shared<PeerState>();
    peer->with([&](PeerStateRecord& record) {
      record.peer_id = config.peer_id.value_or("");
      record.service_id = config.service_id.value_or("");
    });
    state_ = build_app_state(AppStateParts{.peer_state = peer,
                                           .config = shared_,
                                           .lobby_host = lobby_->address(),
                                           .port = 11345,
                                           .bind_address = "127.0.0.1",
                                           .network_control = control_,
                                           .cluster_resync = resync_.cluster,
                                           .swarm_resync = resync_.swarm,
                                           .setup_complete = config.setup_complete,
                                           .tx_db = *db,
                                           .request_rates = std::make_shared<RequestRateTracker>(),
                                           .connections = std::make_shared<SharedConnectionTable>(),
                                           .peer_moderation = moderation_},
                             config);
    // Swapped in before the context is built from the state.
    if (offer_clock_) state_->offers = std::make_shared<OfferBoard>(offer_clock_);
    const auto context = client_api_context(*state_);
    if (!hub_base_url_.empty() && context->model_runs) {
      // The change is made on a copy and the pointer swapped, so other holders of the old
      // ModelRunContext keep it as it was.
      auto runs = std::make_shared<ModelRunContext>(*context->model_runs);
      runs->hub_base_url = hub_base_url_;
      context->model_runs = std::move(runs);
    }
    // Port 0 lets the system pick a free port, which call() then asks the server for; the 11345 in
    // the state is not the port listened on.
    auto server = http::Server::start(
        rt_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, build_client_router(context),
        client_server_middleware("127.0.0.1", std::nullopt), client_server_options());
    EXPECT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
  }

  // The JSON content type is left out only for a GET with an empty body: a POST without a body
  // still sends it.
  test::RawReply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return raw_http(server_->port(), method, target,
                    body.empty() && method == "GET" ? decltype(kJson){} : kJson, body);
  }

  // The configuration file as saved.
  ClientConfig saved() {
    auto loaded = load_client_config();
    return loaded;
  }

  // The names of the local catalogue as last published.
  std::vector<std::string> local_model_names() {
    return state_->peer_state->with([](PeerStateRecord& peer) {
      return peer.local_catalog ? peer.local_catalog->model_names : std::vector<std::string>{};
    });
  }

  // Empties the channel while counting, whatever the messages hold: with three queued it returns
  // 3, and a second call returns 0 unless more were sent.
  std::size_t start_messages() {
    std::size_t n = 0;
    while (control_->try_receive([](boost::system::error_code, NetworkControlMessage) {})) ++n;
    return n;
  }

  test::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  ScopedEnv config_path_{"ZURERA_CONFIG_PATH", (dir_.path() / "client_config.json").string()};
  platform::runtime::Runtime rt_{2};
  std::unique_ptr<FakeLobby> lobby_;
  std::shared_ptr<SharedClientConfig> shared_;
  std::shared_ptr<NetworkControlChannel> control_;
  std::shared_ptr<AppState> state_;
  std::optional<http::Server> server_;
  // The model hub the next start() points the routes at; empty: the real one.
  std::string hub_base_url_;
  // The offer board's clock, when a test fixes it (before start()).
  OfferBoard::Clock offer_clock_;
  // The managers' channels the next start() wires; none by default.
  ManagerResync resync_;
  std::shared_ptr<PeerModerationChannel> moderation_;
};

}  // namespace zurera::test
