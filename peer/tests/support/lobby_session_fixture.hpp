#pragma once
// Test fixture: the fake lobby on loopback with one cluster ("room"), peers
// registered with it and joined, and each session's loop on a task of its
// own with its channels.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm_registry/llm_registry_sync.hpp"
#include "lobby_session/lobby_connect.hpp"
#include "lobby_session/session_loop.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "peer/tests/support/lobby_session_peer.hpp"
#include "peer/tests/support/manual_session_clock.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer_core/peer_core_parts.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tasks/spawn_stoppable.hpp"

namespace zurera::test {

class LobbySessionTest : public testing::Test {
 protected:
  void SetUp() override { start_lobby({}); }

  void start_lobby(FakeLobby::Options options) {
    auto lobby = FakeLobby::start(rt_.executor(), options);
    ASSERT_TRUE(lobby) << lobby.error();
    lobby_ = std::move(*lobby);
    cluster_ = lobby_->add_cluster(FakeLobby::Cluster::named("room"));
  }

  std::unique_ptr<SessionPeer> peer(const std::string& service) {
    return std::make_unique<SessionPeer>(rt_, *lobby_, service, cluster_);
  }

  // The session's loop on a task of its own, with its channels.
  struct Running {
    std::shared_ptr<LobbySession> session;
    SessionChannels channels;
    platform::tasks::TaskHandle handle;
  };
  Running run(const std::shared_ptr<LobbySession>& session) {
    SessionChannels channels(rt_.executor());
    auto handle = platform::tasks::spawn_stoppable(rt_.executor(), "test lobby session",
                                                   run_lobby_session(session, channels));
    return Running{session, channels, handle};
  }
  // Attaches a fake Ollama server to the peer, with more settings.
  void attach_ollama(SessionPeer& peer, const FakeLlmServer& ollama,
                     const std::function<void(ClientConfig&)>& more) {
    LlmServerEntry server;
    server.id = "ol";
    server.kind = "ollama";
    server.url = ollama.base_url();
    server.attached = true;
    peer.state->config->update([&](ClientConfig& c) {
      c.llm_servers = {server};
      more(c);
    });
    rt_.block_on(register_llm_servers(*peer.state->llm_registry, peer.state->config->snapshot()));
    rt_.block_on(rebuild_state_catalog(peer.state));
  }
  std::shared_ptr<LobbySession> open(SessionPeer& peer) {
    auto session = rt_.block_on(connect_lobby_websocket(peer.target(), peer.context));
    EXPECT_TRUE(session) << session.error();
    return session ? *session : nullptr;
  }
  // Moves the clock on by one tick period and waits until each session's
  // loop has handled the tick.
  void tick(ManualSessionClock& clock, const std::vector<std::shared_ptr<LobbySession>>& sessions) {
    std::vector<std::uint64_t> before;
    for (const auto& session : sessions) before.push_back(session->ticks_handled.load());
    clock.advance(std::chrono::seconds(std::max<std::uint64_t>(1, sessions.front()->poll_interval_secs)));
    EXPECT_TRUE(eventually([&] {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (sessions[i]->ticks_handled.load() == before[i]) return false;
      }
      return true;
    }));
  }
  void finish(Running& running) {
    running.channels.close();
    EXPECT_TRUE(rt_.block_on(running.handle.stop(std::chrono::seconds(2))));
  }

  ScopedEnv tls_env_{"ZURERA_LOBBY_TLS", std::nullopt};
  ScopedEnv ice_env_{"ZURERA_ICE_SERVERS", std::nullopt};
  TempDir config_dir_;
  ScopedEnv config_env_{"ZURERA_CONFIG_PATH", (config_dir_.path() / "client_config.json").string()};
  platform::runtime::Runtime rt_{2};
  std::unique_ptr<FakeLobby> lobby_;
  FakeLobby::Cluster cluster_;
};

}  // namespace zurera::test
