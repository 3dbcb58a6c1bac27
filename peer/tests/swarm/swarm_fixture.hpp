#pragma once
// Swarm nodes of "cores" in one process: each core has its own store, peer
// id, connection table and published node views; the nodes listen on
// 127.0.0.1 and may dial loopback addresses (the tests' setting), with short
// periods so that ticks come quickly. Waits poll with a generous bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "peer/tests/fakes/fake_lobby.hpp"
#include "peer/tests/support/run_on.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tasks/spawn_stoppable.hpp"
#include "swarm/proxy_line.hpp"
#include "swarm/swarm_manager.hpp"
#include "swarm/swarm_node.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera::test {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline SwarmNodeSettings fast_local_settings() {
  SwarmNodeSettings settings;
  settings.listen = *platform::libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  settings.announce_host = "127.0.0.1";
  settings.allow_local_addresses = true;
  settings.presence_period = 150ms;
  settings.ping_period = 300ms;
  settings.rendezvous_period = 400ms;
  settings.catalog_period = 1s;
  return settings;
}

struct Core {
  std::string peer_id;
  TxDb db;
  std::shared_ptr<SharedConnectionTable> connections = std::make_shared<SharedConnectionTable>();
  std::shared_ptr<SwarmLinks> links = std::make_shared<SwarmLinks>();
  std::shared_ptr<SwarmNodeContext> context = nullptr;

  std::optional<SwarmNodeView> view(const std::string& swarm_id) const { return links->view(swarm_id); }
  std::optional<ConnectionRecord> record(const std::string& key) const {
    return connections->with([&](ConnectionTable& table) -> std::optional<ConnectionRecord> {
      auto found = table.find(key);
      if (found == table.end()) return std::nullopt;
      return found->second;
    });
  }
};

// Whether the core's node in the swarm has an ordinary connection to `peer` (libp2p id text).
inline bool sees(const Core& core, const std::string& swarm_id, const std::string& peer) {
  auto view = core.view(swarm_id);
  return view && std::find(view->connected_peers.begin(), view->connected_peers.end(), peer) !=
                     view->connected_peers.end();
}

// A bare libp2p node of the test, speaking the swarm's protocols. Like every
// call on a node, its making runs on its executor: its tasks start there as
// it is made.
inline std::shared_ptr<platform::libp2p::Node> bare_node(const boost::asio::any_io_executor& executor,
                                                         const platform::libp2p::Keypair& key) {
  return run_on(executor, [&] {
    return platform::libp2p::Node::create(executor, key, swarm_node_config(fast_local_settings()));
  });
}

// Whether a test's node holds a connection to `peer`, asked on the node's executor.
inline bool connected_to(const std::shared_ptr<platform::libp2p::Node>& node,
                         const platform::libp2p::PeerId& peer) {
  return run_on(node->executor(), [&] { return node->is_connected(peer); });
}

// Sends a ping line to `peer` and waits for its answer (the peer has handled every earlier event of ours by
// then).
inline boost::asio::awaitable<bool> ping_round_trip(std::shared_ptr<platform::libp2p::Node> node,
                                                    platform::libp2p::PeerId peer) {
  const auto id = node->send_request(peer, encode_proxy_line(StreamMessage{Ping{}}));
  for (;;) {
    auto event = co_await node->next_event();
    if (auto* answer = std::get_if<platform::libp2p::ResponseReceived>(&event);
        answer && answer->request_id == id) {
      co_return true;
    }
    if (auto* failed = std::get_if<platform::libp2p::OutboundFailure>(&event);
        failed && failed->request_id == id)
      co_return false;
  }
}

class SwarmCores : public testing::Test {
 protected:
  SwarmCores() : runtime_(2) {}

  void SetUp() override {
    auto lobby = FakeLobby::start(runtime_.executor());
    ASSERT_TRUE(lobby) << lobby.error();
    lobby_ = std::move(*lobby);
  }
  void TearDown() override {
    for (auto& task : tasks_) runtime_.block_on(stop(task));
  }

  static boost::asio::awaitable<void> stop(platform::tasks::TaskHandle task) { co_await task.stop(2s); }

  Core make_core(std::string peer_id, SwarmNodeSettings settings = fast_local_settings()) {
    const auto path = dir_.path() / (peer_id + ".db");
    auto db = open_tx_db_at(path.string());
    EXPECT_TRUE(db) << db.error();
    Core core{.peer_id = peer_id,
              .db = std::move(*db),
              .connections = std::make_shared<SharedConnectionTable>(),
              .links = std::make_shared<SwarmLinks>(),
              .context = nullptr};
    auto http = platform::http::Client::create();
    core.context = std::make_shared<SwarmNodeContext>(SwarmNodeContext{.peer_id = peer_id,
                                                                       .lobby_host = lobby_->address(),
                                                                       .config = nullptr,
                                                                       .http = *http,
                                                                       .tx_db = core.db,
                                                                       .connections = core.connections,
                                                                       .links = core.links,
                                                                       .settings = std::move(settings),
                                                                       .handlers = {}});
    return core;
  }

  // Runs a node of `core` as its own task; a failed set-up is kept in `error`.
  platform::tasks::TaskHandle start_node(const Core& core, std::string swarm_id, std::string token,
                                         std::vector<std::string> bootnodes = {},
                                         std::shared_ptr<std::string> error = nullptr,
                                         std::shared_ptr<ModelStartChannel> model_starts = nullptr) {
    SwarmNodeInputs inputs{.context = core.context,
                           .swarm_id = std::move(swarm_id),
                           .p2p_token = std::move(token),
                           .bootnodes = std::move(bootnodes),
                           .proxy_commands = make_proxy_command_channel(runtime_.executor()),
                           .model_starts = std::move(model_starts)};
    return run_node(std::move(inputs), std::move(error));
  }

  // Runs a node with the given inputs as its own task; a failed set-up is kept in `error`.
  platform::tasks::TaskHandle run_node(SwarmNodeInputs inputs, std::shared_ptr<std::string> error = nullptr) {
    auto task = platform::tasks::spawn_stoppable(
        runtime_.executor(), "test swarm node",
        [](SwarmNodeInputs inputs, std::shared_ptr<std::string> error) -> boost::asio::awaitable<void> {
          auto ran = co_await run_swarm_node(std::move(inputs));
          if (!ran && error) *error = ran.error();
        }(std::move(inputs), std::move(error)));
    tasks_.push_back(task);
    return task;
  }

  // The node's first announce address, once it listens.
  std::string announce_of(const Core& core, const std::string& swarm_id) {
    EXPECT_TRUE(eventually([&] {
      auto view = core.view(swarm_id);
      return view && !view->announce_addrs.empty();
    }));
    return core.view(swarm_id)->announce_addrs.front();
  }

  TempDir dir_;
  platform::runtime::Runtime runtime_;
  std::unique_ptr<FakeLobby> lobby_;
  std::vector<platform::tasks::TaskHandle> tasks_;
};

}  // namespace zurera::test
