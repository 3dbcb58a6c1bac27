// The zurera-peer program as a user starts it, against a fake lobby: its
// start-up lines in order, its help, its refusals (an unknown option, a taken
// port, an exposed bind address), a bad PORT argument skipped, and its local
// port as curl sees it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/client_config_json.hpp"
#include "config/lobby_url.hpp"
#include "peer/tests/fakes/fake_http_server.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "peer/tests/fakes/fake_lobby.hpp"
#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/peer_program.hpp"
#include "peer/tests/support/program_catalogue.hpp"
#include "peer/tests/support/raw_http.hpp"
#include "platform/core/test_support/child_process.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "tx_db/transactions.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::ClosedPort;
using test::health_with_models;
using test::peer_program;
using test::PeerRun;
using test::raw_http;
namespace asio = boost::asio;

constexpr auto kStartTimeout = 30s;
constexpr std::string_view kReady = "✅ Client server is ready!";

// The version --help names is the one the start-up shows.
std::string help_version() {
  ChildProcess help(peer_program(), {"--help"});
  EXPECT_EQ(help.wait(kStartTimeout), 0);
  const std::string first = help.out().substr(0, help.out().find('\n'));
  constexpr std::string_view kName = "zureRA peer ";
  EXPECT_EQ(first.rfind(kName, 0), 0u) << first;
  return first.substr(std::min(first.size(), kName.size()));
}

TEST(ZureraPeerProgram, PrintsItsStartUpLinesInOrder) {
  test::FakeHttpServer lobby;
  lobby.on("GET", "/api/public/config", test::FakeReply::json(200, {{"peer_registration", "open"}}));
  const std::string lobby_host = "127.0.0.1:" + std::to_string(lobby.port());
  const std::string version = help_version();
  EXPECT_NE(version.find('.'), std::string::npos) << version;
  // Port 0: the system picks the port, which the lines from the bind on show.
  PeerRun run(lobby_host);
  ASSERT_TRUE(run.wait_ready(kStartTimeout)) << run.peer->out() << run.peer->err();
  const std::string p = std::to_string(run.port);
  const std::string expected =
      std::string() +
      "╔══════════════════════════════════════╗\n"
      "║       zureRA Client - Startup          ║\n"
      "╚══════════════════════════════════════╝\n"
      "\n"
      " Model poll interval: 30s\n"
      " GPU probe mode: Off\n"
      " zureRA client docker-v2\n"
      " Version: " +
      version + "\n" + " Proxy port: 0 | lobby: " + lobby_host + " | ollama: (none)\n" +
      lobby_api_line(lobby_host) + "\n" + " Transaction DB: " + (run.dir.path() / "tx.db").string() + "\n" +
      "🚀 Starting client server on port 0\n"
      "⏳ Setup incomplete — open http://127.0.0.1:0/ to finish configuration\n"
      "\n"
      "╔══════════════════════════════════════╗\n"
      "║     zureRA Client Server Starting      ║\n"
      "╚══════════════════════════════════════╝\n"
      "\n"
      "🌐 Listening on http://127.0.0.1:" +
      p + "\n" + "🖥️  Web UI: http://127.0.0.1:" + p + "/\n" + "✅ Client server is ready!\n";
  // The lobby probe runs beside the start-up: its line comes when the lobby answers.
  ASSERT_TRUE(run.peer->wait_for_output(" ✅ Lobby reachable — peer_registration=open\n", kStartTimeout));
  std::string out = run.peer->out();
  out.erase(out.find(" ✅ Lobby reachable — peer_registration=open\n"),
            std::string_view(" ✅ Lobby reachable — peer_registration=open\n").size());
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  EXPECT_EQ(run.peer->err(), "");
  run.peer->signal(SIGTERM);
  EXPECT_EQ(run.peer->wait(10s), 0);
}

using test::set_up_config;

ClientConfig read_config_file(const std::filesystem::path& path) {
  auto config = read_client_config(test::read_file(path));
  EXPECT_TRUE(config) << config.error();
  return config.value_or(ClientConfig{});
}

std::size_t position_of(const std::string& text, std::string_view line) {
  const auto at = text.find(line);
  EXPECT_NE(at, std::string::npos) << "missing: " << line << "\n" << text;
  return at;
}

// The stored identity is registered again beside the open port. Only the
// lobby's plain verdict that it does not know the peer (Not Found from an
// address that answers as a lobby) drops it, and then the previous file is
// kept beside it, the swarm memberships stay and one line says what went. A
// refused password, a missing service name, a server error, a dropped
// connection or a Not Found from something that is no lobby keep it all.
TEST(ZureraPeerProgram, SetUpPeerRefreshesItsIdentityLocatesItselfAndAttachesItsServers) {
  platform::runtime::Runtime rt{1};
  auto lobby = test::FakeLobby::start(rt.executor());
  ASSERT_TRUE(lobby) << lobby.error();
  test::FakeHttpServer geo;
  geo.on("GET", "/json/",
         test::FakeReply::json(200, {{"status", "success"},
                                     {"lat", 52.5},
                                     {"lon", 13.4},
                                     {"as", "AS3320 Example"},
                                     {"city", "Berlin"},
                                     {"country", "Germany"}}));
  (*lobby)->add_service("lab", "pw", 100);
  test::FakeLlmServer llm(test::FakeLlmKind::openai);
  std::vector<test::FakeModel> models(2);
  models[0].name = "m1";
  models[1].name = "m2";
  llm.set_models(models);

  ClientConfig stored = set_up_config(llm.base_url());
  stored.clusters.push_back(test::cluster("c-lab"));
  stored.clusters.back().name = "lab";
  stored.swarms.push_back(test::swarm("s-1", "swarm-token-1"));
  stored.swarms.back().name = "home";
  const std::string stored_text = write_client_config(stored);

  using Override = test::FakeLobby::Override;
  const std::string kept = "⚠️ Lobby peer identity refresh failed, keeping the stored identity: ";
  const struct {
    const char* name;
    std::optional<Override> registration;  // none: the lobby accepts
    std::optional<Override> config;        // none: the lobby's own configuration reply
    bool identity_kept;
    std::string line;  // waited for: on standard output for the accepted identity, else standard error
  } cases[] = {
      {"accepted", std::nullopt, std::nullopt, true, "🌍 Peer location: Berlin, Germany (AS3320 Example)"},
      {"wrong password", Override::reply(401, "invalid service credentials"), std::nullopt, true,
       kept + "Peer registration failed (401 Unauthorized): invalid service credentials"},
      {"no service name", Override::reply(400, "service_name is required"), std::nullopt, true,
       kept + "Peer registration failed (400 Bad Request): service_name is required"},
      {"server error", Override::reply(503, "{}"), std::nullopt, true, kept},
      {"connection dropped", Override::dropped(), std::nullopt, true, kept},
      {"not found from no lobby", Override::reply(404, "peer not found"), Override::reply(404, "no page"),
       true, kept + "Peer registration failed (404 Not Found): peer not found"},
      {"peer unknown", Override::reply(404, "peer not found"), std::nullopt, false,
       "⚠️ Lobby peer identity rejected: Peer registration failed (404 Not Found): peer not found — "
       "dropped peer "
       "id " +
           *stored.peer_id + ", service " + *stored.service_id +
           ", 1 cluster membership (lab) and the completed setup; kept 1 swarm membership (home); the "
           "previous "
           "file is kept as "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, override] :
         {std::pair{"/api/peers/register", c.registration}, std::pair{"/api/public/config", c.config}}) {
      if (override) {
        (*lobby)->set_override(path, *override);
      } else {
        (*lobby)->clear_override(path);
      }
    }
    test::TempDir dir;
    const auto config_path = dir.path() / "client_config.json";
    test::write_file(config_path, stored_text);
    PeerRun run((*lobby)->address(), {"ZURERA_CONFIG_PATH=" + config_path.string(),
                                      "ZURERA_GEO_LOOKUP_URL=" + geo.url() + "/json/",
                                      "ZURERA_SERVICE_NAME=lab", "ZURERA_SERVICE_PASSWORD=pw"});
    ASSERT_TRUE(run.wait_ready(kStartTimeout)) << run.peer->out() << run.peer->err();
    const bool seen = c.registration ? run.peer->wait_for_error_output(c.line, kStartTimeout)
                                     : run.peer->wait_for_output(c.line, kStartTimeout);
    ASSERT_TRUE(seen) << "missing: " << c.line << "\n" << run.peer->out() << run.peer->err();
    const std::string out = run.peer->out();
    const ClientConfig saved = read_config_file(config_path);
    EXPECT_EQ(saved.swarms, stored.swarms);
    if (c.identity_kept) {
      EXPECT_EQ(saved.peer_id, stored.peer_id);
      EXPECT_EQ(saved.clusters, stored.clusters);
      EXPECT_TRUE(saved.setup_complete);
      // The server check and the model list run beside the open port.
      ASSERT_TRUE(run.peer->wait_for_output("✅ Proxy connected to 1 LLM server(s)", kStartTimeout));
      const std::string checked = run.peer->out();
      EXPECT_LT(position_of(checked, "✅ LLM registry: 1 attached server(s)"),
                position_of(checked, "✅ Proxy connected to 1 LLM server(s)"));
      position_of(checked, "📡 LLM backend: " + llm.base_url());
      const nlohmann::json health = health_with_models(run.port, 2);
      EXPECT_EQ(health["attached_servers"], 1);
      EXPECT_EQ(health["models_count"], 2);
      EXPECT_EQ(health["llm_ready"], true);
      // The proxy answers through the program with the attached server.
      const auto chat =
          raw_http(run.port, "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                   R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})");
      EXPECT_EQ(chat.status, 200u) << chat.body;
      EXPECT_EQ(nlohmann::json::parse(chat.body)["choices"][0]["message"]["content"], "hello");
    } else {
      // The identity, the cluster memberships and the set-up flag are gone,
      // in the file and in the running peer; the file before is kept beside it.
      EXPECT_FALSE(saved.peer_id);
      EXPECT_FALSE(saved.service_id);
      EXPECT_TRUE(saved.clusters.empty());
      EXPECT_FALSE(saved.setup_complete);
      const std::string err = run.peer->err();
      const auto named = err.find(c.line);
      const std::string rest =
          err.substr(named + c.line.size(), err.find('\n', named) - named - c.line.size());
      // The line ends with how to undo the drop.
      const std::string undo = " (to undo this, stop the peer and copy it back to " +
                               (dir.path() / "client_config.json").string() + ")";
      ASSERT_TRUE(rest.ends_with(undo)) << rest;
      const std::string copy = rest.substr(0, rest.size() - undo.size());
      EXPECT_EQ(std::filesystem::path(copy).parent_path(), dir.path());
      EXPECT_EQ(std::filesystem::path(copy).filename().string().rfind("client_config.json.refused-", 0), 0u);
      EXPECT_EQ(test::read_file(copy), stored_text);
      const auto setup = nlohmann::json::parse(raw_http(run.port, "GET", "/api/client/setup").body);
      EXPECT_EQ(setup["complete"], false);
      EXPECT_EQ(setup["has_peer"], false);
      EXPECT_EQ(setup["has_swarms"], true);
      EXPECT_EQ(nlohmann::json::parse(raw_http(run.port, "GET", "/health").body)["setup_complete"], false);
      EXPECT_EQ(out.find("🌍 Peer location"), std::string::npos);
    }
    run.peer->signal(SIGTERM);
    EXPECT_EQ(run.peer->wait(10s), 0);
  }
}

// A server that accepts connections and never answers: the port opens without
// waiting for it (neither its attach nor its model list nor its health check
// holds the start-up), and a request for a model it may hold names it.
TEST(ZureraPeerProgram, AHungLlmServerDoesNotKeepThePortClosed) {
  test::FakeLlmServer llm(test::FakeLlmKind::openai);
  llm.set_hung(true);
  test::TempDir dir;
  const auto config_path = dir.path() / "client_config.json";
  test::write_file(config_path, write_client_config(set_up_config(llm.base_url())));
  const ClosedPort closed;
  const std::string nowhere = closed.address();
  PeerRun run(nowhere,
              {"ZURERA_CONFIG_PATH=" + config_path.string(), "ZURERA_GEO_LOOKUP_URL=http://" + nowhere});
  ASSERT_TRUE(run.wait_ready(kStartTimeout)) << run.peer->out() << run.peer->err();
  EXPECT_EQ(run.peer->err().find("still running"), std::string::npos) << run.peer->err();
  EXPECT_EQ(run.peer->out().find("Proxy connected"), std::string::npos) << run.peer->out();
  EXPECT_EQ(raw_http(run.port, "GET", "/health").status, 200u);
  const auto refused =
      raw_http(run.port, "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
               R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(refused.body, "No network advertises model m1 for p2p_mode Cluster; the attached LLM server " +
                              set_up_config(llm.base_url()).llm_servers.front().kind + " at " +
                              llm.base_url() + " has not answered yet (m1 may be one of its models)");
  const auto models = raw_http(run.port, "GET", "/v1/models");
  EXPECT_EQ(models.status, 502u);
  EXPECT_TRUE(models.body.starts_with("Failed to reach LLM backend: no catalog (the attached LLM server "))
      << models.body;
  run.peer->signal(SIGTERM);
  EXPECT_EQ(run.peer->wait(10s), 0);
}

// Loading, pulling and making a model may keep a server silent far longer than
// an inference reply may: a large model loads before the reply head comes, a
// digest is verified between two progress lines. With the limits on silence
// at one second, a load, a pull, a create and a local run whose server stays
// silent for longer all succeed, while a chat is still cut. The model's server
// lists no capabilities, which counts as a model that completes.
TEST(ZureraPeerProgram, ModelWorkOutlastsTheSilenceLimitsOfInference) {
  constexpr auto kSilence = 1600ms;
  test::FakeLlmServer llm(test::FakeLlmKind::ollama);
  std::vector<test::FakeModel> models(1);
  models[0].name = "big";
  models[0].show = nlohmann::json{{"capabilities", nlohmann::json::array()}};
  llm.set_models(models);
  const auto late = [&](std::string body, std::string type) {
    test::FakeReply reply = test::FakeReply::text(200, std::move(body), std::move(type));
    reply.delay = kSilence;
    return reply;
  };
  llm.fail_path("/api/generate", late(R"({"done":true})", "application/json"));  // the load and the warm-up
  llm.fail_path("/api/create", late("{\"status\":\"success\"}\n", "application/x-ndjson"));
  llm.fail_path("/api/chat", late(R"({"done":true})", "application/json"));
  llm.set_pull_pieces({"{\"status\":\"success\"}\n"});
  llm.set_piece_delay(kSilence);

  test::TempDir dir;
  const auto config_path = dir.path() / "client_config.json";
  ClientConfig config = set_up_config(llm.base_url());
  config.llm_servers[0].kind = "ollama";
  test::write_file(config_path, write_client_config(config));
  const ClosedPort closed;
  const std::string nowhere = closed.address();
  PeerRun run(nowhere,
              {"ZURERA_CONFIG_PATH=" + config_path.string(), "ZURERA_GEO_LOOKUP_URL=http://" + nowhere,
               "ZURERA_LLM_FIRST_BYTE_TIMEOUT_SECS=1", "ZURERA_LLM_IDLE_TIMEOUT_SECS=1"});
  ASSERT_TRUE(run.wait_ready(kStartTimeout)) << run.peer->out() << run.peer->err();
  ASSERT_EQ(health_with_models(run.port, 1)["models_count"], 1);

  const std::vector<std::pair<std::string, std::string>> json_body = {{"Content-Type", "application/json"}};
  const auto load = raw_http(run.port, "POST", "/api/client/models/big/load");
  EXPECT_EQ(load.status, 204u) << load.body;
  for (const char* path : {"/api/pull", "/api/create"}) {
    const auto changed = raw_http(run.port, "POST", path, json_body, R"({"name":"big"})");
    EXPECT_EQ(changed.status, 200u) << path << ": " << changed.body;
    EXPECT_NE(changed.body.find("success"), std::string::npos) << path << ": " << changed.body;
  }
  const auto chat = raw_http(run.port, "POST", "/api/chat", json_body,
                             R"({"model":"big","messages":[{"role":"user","content":"hi"}],"stream":false})");
  EXPECT_EQ(chat.status, 504u) << chat.body;

  const auto started =
      raw_http(run.port, "POST", "/api/client/models/run-local", json_body, R"({"model":"big"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  nlohmann::json last_run;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline;) {
    const auto runs =
        nlohmann::json::parse(raw_http(run.port, "GET", "/api/client/status").body)["local_model_runs"];
    if (runs.is_array() && !runs.empty()) last_run = runs.back();
    if (last_run.value("status", "") == "ready" || last_run.value("status", "") == "failed") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(last_run.value("status", ""), "ready") << last_run.dump();
  run.peer->signal(SIGTERM);
  EXPECT_EQ(run.peer->wait(10s), 0);
}

// Each chat completion leaves a usage record to be written on the store's own
// threads; a stop that comes while some are still being written must wait for
// them, not end the program under them (which crashed it at exit).
TEST(ZureraPeerProgram, StopsCleanlyWhileUsageRecordsAreBeingWritten) {
  test::FakeLlmServer llm(test::FakeLlmKind::openai);
  std::vector<test::FakeModel> models(1);
  models[0].name = "m1";
  llm.set_models(models);
  const ClosedPort closed;
  const std::string nowhere = closed.address();
  for (int round = 0; round < 3; ++round) {
    test::TempDir dir;
    const auto config_path = dir.path() / "client_config.json";
    test::write_file(config_path, write_client_config(set_up_config(llm.base_url())));
    PeerRun run(nowhere,
                {"ZURERA_CONFIG_PATH=" + config_path.string(), "ZURERA_GEO_LOOKUP_URL=http://" + nowhere});
    ASSERT_TRUE(run.wait_ready(kStartTimeout)) << run.peer->out() << run.peer->err();
    // The port opens before the server's model list has come back.
    ASSERT_EQ(health_with_models(run.port, 1)["models_count"], 1);
    std::atomic<int> answered = 0;
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
          for (int i = 0; i < 40; ++i) {
            const auto chat =
                raw_http(run.port, "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                         R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})");
            if (chat.status == 200u) {
              ++answered;
            } else {
              std::lock_guard lock(failures_mutex);
              failures.push_back("request " + std::to_string(i) + ": " + std::to_string(chat.status) + " " +
                                 chat.body);
            }
          }
        });
      }
    }
    EXPECT_EQ(answered.load(), 160) << "round " << round << ": " << testing::PrintToString(failures)
                                    << run.peer->err();
    run.peer->signal(SIGTERM);
    EXPECT_EQ(run.peer->wait(10s), 0) << "round " << round << ": " << run.peer->err();
  }
}

// Every chat completion answered before the stop has its "local" row in the
// store once the program has ended.
TEST(ZureraPeerProgram, TheStopKeepsTheRecordOfEveryAnsweredChat) {
  test::FakeLlmServer llm(test::FakeLlmKind::openai);
  std::vector<test::FakeModel> models(1);
  models[0].name = "m1";
  llm.set_models(models);
  const ClosedPort closed;
  const std::string nowhere = closed.address();
  test::TempDir dir;
  const auto config_path = dir.path() / "client_config.json";
  test::write_file(config_path, write_client_config(set_up_config(llm.base_url())));
  PeerRun run(nowhere,
              {"ZURERA_CONFIG_PATH=" + config_path.string(), "ZURERA_GEO_LOOKUP_URL=http://" + nowhere});
  ASSERT_TRUE(run.wait_ready(kStartTimeout)) << run.peer->out() << run.peer->err();
  ASSERT_EQ(health_with_models(run.port, 1)["models_count"], 1);
  std::atomic<int> answered = 0;
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < 25; ++i) {
          const bool stream = (c + i) % 2 == 0;
          const auto chat =
              raw_http(run.port, "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                       std::string(R"({"model":"m1","messages":[{"role":"user","content":"hi"}])") +
                           (stream ? R"(,"stream":true})" : "}"));
          if (chat.status == 200u) ++answered;
        }
      });
    }
  }
  run.peer->signal(SIGTERM);
  ASSERT_EQ(run.peer->wait(10s), 0) << run.peer->err();
  EXPECT_EQ(run.peer->err().find("record error"), std::string::npos) << run.peer->err();

  auto db = open_tx_db_at((run.dir.path() / "tx.db").string());
  ASSERT_TRUE(db) << db.error();
  auto txn = db->store().begin_read();
  auto rows = tx_db::load_all_transactions(*txn);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(answered.load(), 200);
  EXPECT_EQ(std::count_if(rows->begin(), rows->end(), [](const auto& row) { return row.status == "local"; }),
            answered.load());
}

// A server added with a user name and password in its URL: they are used
// where the request is made and shown nowhere, in no reply (which a page that
// rebinds a DNS name could read) and in no line the program prints, also when
// the URL is broken and its sync fails.
TEST(ZureraPeerProgram, CredentialsInAServerUrlShowNowhere) {
  constexpr std::string_view kSecret = "s3cr3t-pw";
  test::FakeLlmServer llm(test::FakeLlmKind::openai);
  std::vector<test::FakeModel> models(1);
  models[0].name = "m1";
  llm.set_models(models);
  const std::string port = std::to_string(llm.http().port());
  auto with_user = [&](const char* user) {
    return "http://" + std::string(user) + ":" + std::string(kSecret) + "@127.0.0.1:" + port;
  };

  ClientConfig config = set_up_config(with_user("alice"));
  LlmServerEntry broken;
  broken.id = "srv-broken";
  broken.kind = "openai";
  broken.url = "http://bob:" + std::string(kSecret) + "@127.0.0.1:99999";  // no such port
  broken.attached = true;
  config.llm_servers.push_back(broken);
  test::TempDir dir;
  const auto config_path = dir.path() / "client_config.json";
  test::write_file(config_path, write_client_config(config));
  const ClosedPort closed;
  const std::string nowhere = closed.address();
  PeerRun run(nowhere,
              {"ZURERA_CONFIG_PATH=" + config_path.string(), "ZURERA_GEO_LOOKUP_URL=http://" + nowhere});
  ASSERT_TRUE(run.wait_ready(kStartTimeout)) << run.peer->out() << run.peer->err();
  ASSERT_EQ(health_with_models(run.port, 1)["models_count"], 1);

  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  struct Ask {
    const char* method;
    std::string target;
    std::string body;
  };
  const Ask asks[] = {
      {"GET", "/health", ""},
      {"GET", "/api/client/status", ""},
      {"GET", "/api/client/llm/servers", ""},
      {"GET", "/v1/models", ""},
      {"GET", "/api/tags", ""},
      {"POST", "/v1/chat/completions", R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})"},
      {"POST", "/api/client/llm/servers", R"({"kind":"openai","url":")" + with_user("carol") + R"(/"})"},
      {"POST", "/api/client/llm/select", R"({"kind":"openai","url":")" + with_user("dave") + R"("})"},
      {"GET", "/api/client/status", ""},
  };
  for (const Ask& ask : asks) {
    const auto reply = raw_http(run.port, ask.method, ask.target, json, ask.body);
    EXPECT_EQ(reply.status, 200u) << ask.method << " " << ask.target << ": " << reply.body;
    EXPECT_EQ(reply.head.find(kSecret), std::string::npos) << ask.target;
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos) << ask.target << ": " << reply.body;
  }
  const std::string health = raw_http(run.port, "GET", "/health").body;
  EXPECT_NE(health.find(R"("llm_url":"http://***@127.0.0.1:)"), std::string::npos) << health;
  // The URLs reached the server: the request took the stored URL.
  EXPECT_FALSE(llm.requests().empty());

  run.peer->signal(SIGTERM);
  ASSERT_EQ(run.peer->wait(10s), 0) << run.peer->err();
  EXPECT_NE(run.peer->err().find("invalid URL http://***@127.0.0.1:99999/v1/models: bad port"),
            std::string::npos)
      << run.peer->err();
  EXPECT_EQ(run.peer->out().find(kSecret), std::string::npos) << run.peer->out();
  EXPECT_EQ(run.peer->err().find(kSecret), std::string::npos) << run.peer->err();
}

// Warnings that do not end the run say what was wrong and what to do.
TEST(ZureraPeerProgram, WarningsNameTheWayOnAndTheRunGoesOn) {
  test::FakeHttpServer lobby;
  lobby.on("GET", "/api/public/config", test::FakeReply::text(404, "no such thing"));
  const ClosedPort closed;
  const std::string missing = closed.address();
  // The hint names the command the user typed: scripts/run says so.
  const auto hint_for = [](const std::string& command) {
    return "   To use another lobby: ZURERA_LOBBY_HOST=host:port (https://host for TLS), or the second "
           "argument (" +
           command +
           " PORT LOBBY); to try everything on this machine: scripts/try-local, or scripts/try-local "
           "--fakes-only for a local test lobby\n";
  };
  const std::string lobby_hint = hint_for("zurera-peer");
  const struct {
    std::string lobby_host;
    std::vector<std::string> env;
    std::string err;  // how standard error begins
  } cases[] = {
      {"127.0.0.1:" + std::to_string(lobby.port()),
       {},
       " ⚠️ Lobby probe failed: Lobby config fetch failed (404 Not Found): no such thing\n" + lobby_hint},
      {"127.0.0.1:" + std::to_string(lobby.port()),
       {"ZURERA_RUN_COMMAND=scripts/run"},
       " ⚠️ Lobby probe failed: Lobby config fetch failed (404 Not Found): no such thing\n" +
           hint_for("scripts/run")},
      {missing,
       {},
       " ⚠️ Lobby probe failed: Lobby unreachable at " + lobby_http_url(missing, "/api/public/config") +
           ": "},
      // A port variable that is no port: the argument's port 0 is used, and said so.
      {missing,
       {"ZURERA_PROXY_PORT=abc"},
       "⚠️ ZURERA_PROXY_PORT='abc' is not a port (0 to 65535); using port 0 from the PORT argument\n"},
      {missing,
       {"ZURERA_PROXY_PORT=99999"},
       "⚠️ ZURERA_PROXY_PORT='99999' is not a port (0 to 65535); using port 0 from the PORT argument\n"},
  };
  for (const auto& c : cases) {
    PeerRun run(c.lobby_host, c.env);
    ASSERT_TRUE(run.wait_ready(kStartTimeout)) << run.peer->out() << run.peer->err();
    // The lobby probe's lines come from beside the start-up, when it fails.
    EXPECT_TRUE(run.peer->wait_for_error_output(c.err, kStartTimeout)) << run.peer->err();
    if (c.lobby_host == missing) {
      EXPECT_TRUE(run.peer->wait_for_error_output(lobby_hint, kStartTimeout)) << run.peer->err();
    }
    EXPECT_EQ(run.peer->err().rfind(c.err, 0), 0u) << run.peer->err();
    if (c.lobby_host == missing) {
      EXPECT_NE(run.peer->err().find(lobby_hint), std::string::npos) << run.peer->err();
    }
  }
}

// The log lines of requests wait in front of standard output; a clean stop
// writes every one of them, after the start-up lines.
TEST(ZureraPeerProgram, AStopWritesEveryRequestLogLine) {
  const ClosedPort closed;
  PeerRun run(closed.address());
  ASSERT_TRUE(run.wait_ready(kStartTimeout)) << run.peer->out() << run.peer->err();
  constexpr int kRequests = 50;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(raw_http(run.port, "GET", "/health?n=" + std::to_string(i)).status, 200u);
  }
  run.peer->signal(SIGTERM);
  ASSERT_EQ(run.peer->wait(10s), 0);
  const std::string out = run.peer->out();
  const std::size_t ready = position_of(out, kReady);
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_LT(ready, position_of(out, "finished processing request GET /health?n=" + std::to_string(i) +
                                          " status=200"));
  }
}

// SPDLOG_LEVEL sets how much the structured log says; "info" when unset or unknown.
TEST(ZureraPeerProgram, TheLogLevelComesFromItsVariable) {
  const ClosedPort closed;
  const struct {
    std::vector<std::string> env;
    bool started_lines;   // debug
    bool finished_lines;  // info
  } cases[] = {
      {{"SPDLOG_LEVEL=debug"}, true, true},
      {{"SPDLOG_LEVEL=loud"}, false, true},
      {{"SPDLOG_LEVEL=warn"}, false, false},
  };
  for (const auto& c : cases) {
    PeerRun run(closed.address(), c.env);
    ASSERT_TRUE(run.wait_ready(kStartTimeout)) << run.peer->out() << run.peer->err();
    ASSERT_EQ(raw_http(run.port, "GET", "/health").status, 200u);
    run.peer->signal(SIGTERM);
    ASSERT_EQ(run.peer->wait(10s), 0);
    const std::string& out = run.peer->out();
    EXPECT_EQ(out.find("started processing request GET /health") != std::string::npos, c.started_lines)
        << c.env[0];
    EXPECT_EQ(out.find("finished processing request GET /health") != std::string::npos, c.finished_lines)
        << c.env[0];
  }
}

TEST(ZureraPeerProgram, HelpAndBadArgumentsAreClearOrSkipped) {
  ChildProcess help(peer_program(), {"--help"});
  EXPECT_EQ(help.wait(kStartTimeout), 0);
  EXPECT_NE(help.out().find("Usage: zurera-peer [PORT [LOBBY [OLLAMA_HOST]]]"), std::string::npos);

  // A PORT argument that is no port is named and skipped, as a bad
  // ZURERA_PROXY_PORT is: the next source (here the variable) serves.
  const ClosedPort closed;
  for (const std::string bad : {"70000", "abc", "-1", "", "80 "}) {
    test::TempDir dir;
    ChildProcess peer(peer_program(), {bad},
                      {"ZURERA_PROXY_PORT=0", "ZURERA_LOBBY_HOST=" + closed.address(),
                       "ZURERA_CONFIG_PATH=" + (dir.path() / "client_config.json").string(),
                       "ZURERA_TX_DB_PATH=" + (dir.path() / "tx.db").string(), "ZURERA_GPU_PROBE=off"});
    ASSERT_TRUE(peer.wait_for_output(std::string(kReady), kStartTimeout)) << bad << "\n" << peer.err();
    EXPECT_NE(peer.err().find("⚠️ PORT argument '" + bad +
                              "' is not a port (0 to 65535); using port 0 from ZURERA_PROXY_PORT\n"),
              std::string::npos)
        << peer.err();
    EXPECT_TRUE(test::listening_port(peer.out())) << peer.out();
    peer.signal(SIGTERM);
    EXPECT_EQ(peer.wait(10s), 0) << bad;
  }
  ChildProcess unknown(peer_program(), {"--verbose"});
  EXPECT_EQ(unknown.wait(kStartTimeout), 2);
  EXPECT_NE(unknown.err().find("Unknown option '--verbose'"), std::string::npos);
}

TEST(ZureraPeerProgram, EndsWithAnErrorWhenItCannotServe) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const ClosedPort closed;
  const std::string nowhere = closed.address();
  const std::string port = std::to_string(taken.local_endpoint().port());
  const std::string next = std::to_string(taken.local_endpoint().port() + 1);
  const auto taken_port_hint = [&](const std::string& command) {
    return "   Port " + port +
           " on 127.0.0.1 is not available (from the PORT argument). Choose another: the PORT "
           "argument (" +
           command + " " + next + "), ZURERA_PROXY_PORT=" + next +
           ", or \"proxy_port\" in "
           "desktop_settings.json for the desktop program; 0 lets the system pick one\n";
  };
  const struct {
    std::vector<std::string> env;
    std::optional<std::uint16_t> port;
    std::vector<std::string> lines;  // on standard error, in this order
    std::string error;               // the error itself, written once
  } cases[] = {
      // A taken port is named, with the ways to choose another in the words
      // of the command that started the program.
      {{},
       taken.local_endpoint().port(),
       {"❌ Client server error: Address already in use\n", taken_port_hint("zurera-peer")},
       "Address already in use"},
      {{"ZURERA_RUN_COMMAND=scripts/run"},
       taken.local_endpoint().port(),
       {"❌ Client server error: Address already in use\n", taken_port_hint("scripts/run")},
       "Address already in use"},
      {{"ZURERA_PROXY_BIND=localhost"},
       std::nullopt,
       {"❌ Client server error: invalid socket address syntax\n"},
       "invalid socket address syntax"},
      {{"ZURERA_PROXY_BIND=0.0.0.0"},
       std::nullopt,
       {"❌ Client server error: ", "ZURERA_PROXY_TOKEN"},
       "❌ Client server error: "},
      // An address of no interface here: the address is named, not the port.
      {{"ZURERA_PROXY_BIND=192.0.2.1", "ZURERA_PROXY_TOKEN=t0ken"},
       std::nullopt,
       {"❌ Client server error: Cannot assign requested address\n",
        "   Address 192.0.2.1 (from ZURERA_PROXY_BIND) cannot be bound on this machine\n"},
       "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    PeerRun run(nowhere, c.env, c.port);
    const auto status = run.peer->wait(kStartTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0) << c.lines.front();
    const std::string err = run.peer->err();
    std::size_t from = 0;
    for (const auto& line : c.lines) {
      const auto at = err.find(line, from);
      EXPECT_NE(at, std::string::npos) << line << "\n" << err;
      from = at == std::string::npos ? from : at + line.size();
    }
    const auto first = err.find(c.error);
    EXPECT_EQ(err.find(c.error, first + c.error.size()), std::string::npos) << "written twice:\n" << err;
    EXPECT_EQ(run.peer->out().find("Client Server Starting"), std::string::npos) << run.peer->out();
  }
}

// A configuration file that does not parse holds the peer's identity and
// memberships all the same: the peer starts without them, and both the
// start-up line and the setup reply name the kept copy and the way back, so
// that the user does not register a new peer instead.
TEST(ZureraPeerProgram, AnUnreadableConfigurationIsNamedWithItsCopyAndTheWayBack) {
  const ClosedPort closed;
  test::TempDir dir;
  const std::string path = (dir.path() / "client_config.json").string();
  const std::string broken =
      R"({"peer_id": "0b7f6a55-3a2f-4f0e-9d35-6a1f4d0c2e11",, "setup_complete": true})";
  test::write_file(path, broken);
  PeerRun run(closed.address(), {"ZURERA_CONFIG_PATH=" + path});
  ASSERT_TRUE(run.wait_ready(kStartTimeout)) << run.peer->out() << run.peer->err();

  const std::string err = run.peer->err();
  const auto line_at = err.find("⚠️ Configuration file " + path + " is unreadable (");
  ASSERT_NE(line_at, std::string::npos) << err;
  const std::string line = err.substr(line_at, err.find('\n', line_at) - line_at);
  const std::string kept_as = "; kept it as " + path + ".bad-";
  ASSERT_NE(line.find(kept_as), std::string::npos) << line;
  EXPECT_NE(line.find("this peer's identity and memberships"), std::string::npos) << line;
  EXPECT_NE(line.find("stop the peer, fix the copy and put it back as " + path), std::string::npos) << line;

  const auto setup = raw_http(run.port, "GET", "/api/client/setup");
  ASSERT_EQ(setup.status, 200u);
  const auto reply = nlohmann::json::parse(setup.body);
  EXPECT_EQ(reply["step"], 1);
  ASSERT_TRUE(reply.contains("config_kept_aside")) << setup.body;
  const auto& kept = reply["config_kept_aside"];
  EXPECT_EQ(kept["path"], path);
  const std::string copy = kept["kept_as"];
  EXPECT_TRUE(copy.starts_with(path + ".bad-")) << copy;
  EXPECT_NE(line.find(copy), std::string::npos) << line;
  EXPECT_EQ(test::read_file(copy), broken);
  EXPECT_FALSE(kept["reason"].get<std::string>().empty());

  run.peer->signal(SIGTERM);
  EXPECT_EQ(run.peer->wait(10s), 0);
}

TEST(ZureraPeerProgram, LocalPortAsCurlSeesIt) {
  const ClosedPort closed;
  PeerRun run(closed.address(), {"ZURERA_PROXY_TOKEN=t0ken"});
  ASSERT_TRUE(run.wait_ready(kStartTimeout)) << run.peer->out() << run.peer->err();
  const auto port = run.port;
  const auto bearer = std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer t0ken"}};

  EXPECT_EQ(raw_http(port, "GET", "/health").body,
            R"({"status":"ok","llm_url":null,"llm_backend":null,"attached_servers":0,"models_count":null,)"
            R"("setup_complete":false,"llm_ready":false})");
  // Started on port 0: the status names the port the system gave.
  const auto status = nlohmann::json::parse(raw_http(port, "GET", "/api/client/status").body);
  EXPECT_EQ(status["proxy_port"], port);
  EXPECT_EQ(status["client_url"], "http://127.0.0.1:" + std::to_string(port));
  // A refusal says what is missing and which header carries it.
  const auto refused = raw_http(port, "GET", "/no/such/route");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(refused.body.find("Authorization: Bearer <token>"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("ZURERA_PROXY_TOKEN"), std::string::npos) << refused.body;
  EXPECT_EQ(raw_http(port, "GET", "/v1/models").status, 401u);
  EXPECT_EQ(raw_http(port, "GET", "/no/such/route", bearer).status, 404u);
  const auto not_allowed = raw_http(port, "DELETE", "/health");
  EXPECT_EQ(not_allowed.status, 405u);
  EXPECT_EQ(not_allowed.header("allow"), "GET,HEAD");
  EXPECT_EQ(raw_http(port, "GET", "/api/peer/no-such").status, 404u);  // alias: exempt from the token
  // The dashboard from this machine needs no token, as the client API it calls does not.
  for (const auto& headers : {std::vector<std::pair<std::string, std::string>>{}, bearer}) {
    const auto page = raw_http(port, "GET", "/", headers);
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<html"), std::string::npos);
  }
  EXPECT_EQ(raw_http(port, "GET", "/assets/logo.svg").status, 200u);
  EXPECT_EQ(raw_http(port, "GET", "/", {{"Host", "evil.example:11345"}}).status, 403u);
  const auto big = raw_http(port, "POST", "/api/client/no-such", {}, std::string(2 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(
      raw_http(port, "GET", "/", {{"Host", "evil.example:11345"}, {"Authorization", "Bearer t0ken"}}).status,
      403u);
  EXPECT_EQ(raw_http(port, "POST", "/api/client/no-such", {{"Origin", "http://evil.example"}}).status, 403u);

  run.peer->signal(SIGTERM);
  EXPECT_EQ(run.peer->wait(10s), 0);
}

}  // namespace
}  // namespace zurera
