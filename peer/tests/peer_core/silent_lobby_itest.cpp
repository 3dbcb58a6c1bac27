// The zurera-peer program against a lobby that takes connections and never
// answers, as a hung lobby (or one behind a stuck proxy) does: the local port,
// the dashboard page, the status and the local models come at once, and a
// stop during the container bootstrap's wait for that lobby ends the program
// at once. The lobby's own time-outs (10 s to connect, 30 s a request, 3 s
// for the monitor's probe) are what the program used to wait out.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>

#include "config/client_config_json.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/peer_program.hpp"
#include "peer/tests/support/raw_http.hpp"

namespace zurera {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PeerRun;
using test::raw_http;
using test::SilentPort;

// The issue's figures with a wide margin for a busy machine, and each still
// below the lobby time-out that used to hold the answer: 2 s for the port
// (the lobby's request time-out is 30 s), 1 s for the status (its probe's
// time-out is 3 s), 2 s for a stop (the bootstrap's wait is 120 s).
constexpr auto kSilentLobbyPortBound = 10s;
constexpr auto kSilentLobbyStatusBound = 2500ms;
constexpr auto kSilentLobbyStopBound = 10s;
// How long the test waits for what it needs at all: past every bound above.
constexpr auto kSilentLobbyWait = 45s;

double seconds_of(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST(SilentLobby, ThePortThePageTheStatusAndLocalModelsDoNotWaitForIt) {
  const SilentPort lobby;
  test::FakeLlmServer llm(test::FakeLlmKind::openai);
  std::vector<test::FakeModel> models(1);
  models[0].name = "m1";
  llm.set_models(models);

  const struct {
    const char* name;
    bool set_up;  // a stored identity and an attached server: the refresh and the lookup come too
  } cases[] = {{"a new peer", false}, {"a set-up peer", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = {"ZURERA_GEO_LOOKUP_URL=http://" + lobby.address() + "/json/"};
    test::TempDir dir;
    if (c.set_up) {
      const auto config_path = dir.path() / "client_config.json";
      test::write_file(config_path, write_client_config(test::set_up_config(llm.base_url())));
      env.push_back("ZURERA_CONFIG_PATH=" + config_path.string());
    }
    const Clock::time_point started = Clock::now();
    PeerRun run(lobby.address(), env);
    ASSERT_TRUE(run.wait_ready(kSilentLobbyWait)) << "the port did not open\n"
                                                  << run.peer->out() << run.peer->err();
    const auto health = raw_http(run.port, "GET", "/health");
    const Clock::duration to_health = Clock::now() - started;
    EXPECT_EQ(health.status, 200u);
    const auto page = raw_http(run.port, "GET", "/");
    const Clock::duration to_page = Clock::now() - started;
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    const Clock::time_point asked = Clock::now();
    const auto status = raw_http(run.port, "GET", "/api/client/status");
    const Clock::duration status_took = Clock::now() - asked;
    ASSERT_EQ(status.status, 200u) << status.body;
    EXPECT_EQ(nlohmann::json::parse(status.body)["lobby_connected"], false);
    if (c.set_up) {
      // The local proxy serves the attached server's model while the lobby is silent.
      const auto chat =
          raw_http(run.port, "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                   R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})");
      EXPECT_EQ(chat.status, 200u) << chat.body;
    }
    // All of it while the lobby's own time-outs could not have passed: its
    // probe has not failed yet.
    EXPECT_FALSE(run.peer->wait_for_error_output("Lobby probe failed", 0ms)) << run.peer->err();
    EXPECT_LT(to_health, kSilentLobbyPortBound);
    EXPECT_LT(to_page, kSilentLobbyPortBound);
    EXPECT_LT(status_took, kSilentLobbyStatusBound);
    std::cout << c.name << ": /health after " << seconds_of(to_health) << " s, the page after "
              << seconds_of(to_page) << " s, a status in " << seconds_of(status_took) << " s\n";

    run.peer->signal(SIGTERM);
    EXPECT_EQ(run.peer->wait(kSilentLobbyStopBound), 0) << run.peer->err();
  }
}

// A registration asks the lobby for its configuration and then registers:
// against a silent lobby the two waits used to follow each other (60 s), and
// the texts blamed the address while the lobby was there. The whole wait is
// one lobby time-out (30 s), given 15 s more for a busy machine.
constexpr auto kSilentLobbyRegistrationBound = 45s;
constexpr std::string_view kSilentLobbyNote = "accepts connections but does not answer";

TEST(SilentLobby, ARegistrationWaitsOneLobbyTimeOutAndSaysTheLobbyDoesNotAnswer) {
  const SilentPort lobby;
  PeerRun run(lobby.address());
  ASSERT_TRUE(run.wait_ready(kSilentLobbyWait)) << run.peer->out() << run.peer->err();
  const auto timed = [&](const std::string& method, const std::string& target, const std::string& body) {
    return std::async(std::launch::async, [&run, method, target, body] {
      const Clock::time_point asked = Clock::now();
      auto reply = raw_http(run.port, method, target, {{"Content-Type", "application/json"}}, body);
      return std::pair(std::move(reply), Clock::now() - asked);
    });
  };
  auto registration =
      timed("POST", "/api/client/register",
            R"({"has_existing_service":true,"service_name":"s","service_password":"password"})");
  auto config = timed("GET", "/api/client/lobby-config", "");
  auto clusters = timed("GET", "/api/client/clusters/public", "");

  const auto [registered, registration_took] = registration.get();
  std::cout << "registration against a silent lobby answered after " << seconds_of(registration_took)
            << " s: " << registered.body << "\n";
  EXPECT_EQ(registered.status, 502u);
  EXPECT_LT(registration_took, kSilentLobbyRegistrationBound);
  const std::string message = nlohmann::json::parse(registered.body).value("error", "");
  EXPECT_TRUE(message.starts_with("Peer registration failed: Lobby unreachable at http://" + lobby.address()))
      << message;
  EXPECT_NE(message.find("the lobby at " + lobby.address() + " " + std::string(kSilentLobbyNote)),
            std::string::npos)
      << message;

  // What the setup card shows before any click says the same.
  const auto [configured, config_took] = config.get();
  EXPECT_EQ(configured.status, 502u);
  EXPECT_NE(configured.body.find(kSilentLobbyNote), std::string::npos) << configured.body;
  const auto [listed, list_took] = clusters.get();
  EXPECT_EQ(listed.status, 502u);
  EXPECT_TRUE(listed.body.starts_with("timeout: request took longer than 30000 ms")) << listed.body;
  EXPECT_NE(listed.body.find(kSilentLobbyNote), std::string::npos) << listed.body;

  run.peer->signal(SIGTERM);
  EXPECT_EQ(run.peer->wait(kSilentLobbyStopBound), 0) << run.peer->err();
}

TEST(SilentLobby, AStopDuringTheContainerBootstrapEndsTheProgramAtOnce) {
  const SilentPort lobby;
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    PeerRun run(lobby.address(), {"ZURERA_CLUSTER_NAME=lab"});
    ASSERT_TRUE(run.peer->wait_for_output("⏳ Docker bootstrap: waiting for the lobby", kSilentLobbyWait))
        << run.peer->out() << run.peer->err();
    const Clock::time_point asked = Clock::now();
    run.peer->signal(signal);
    const auto status = run.peer->wait(kSilentLobbyStopBound);
    const Clock::duration took = Clock::now() - asked;
    ASSERT_TRUE(status.has_value()) << "still running " << seconds_of(kSilentLobbyStopBound)
                                    << " s after the signal, in the bootstrap's wait for a silent lobby\n"
                                    << run.peer->out() << run.peer->err();
    EXPECT_EQ(*status, 0) << run.peer->err();
    EXPECT_NE(run.peer->out().find("Stopped during start-up"), std::string::npos) << run.peer->out();
    std::cout << (signal == SIGINT ? "SIGINT" : "SIGTERM") << " during the bootstrap: ended after "
              << seconds_of(took) << " s\n";
  }
}

}  // namespace
}  // namespace zurera
