// The zurera-peer program as a user starts it, against a fake lobby: its
// start-up lines in order, its refusals (--help, a bad port, a taken port, an
// exposed bind address) and its local port as curl sees it.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"
#include "lobby_url.hpp"
#include "platform/core/test_support/child_process.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "raw_http.hpp"

namespace zurera {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::raw_http;
namespace asio = boost::asio;

// Upper bound for a start-up, and also for the runs that are expected to end by themselves.
constexpr auto kStartTimeout = 30s;
// Last line of the start-up block and on the same stream as the rest of it, so once it is seen the
// lines before it can be compared too.
constexpr std::string_view kReady = "✅ Client server is ready!";

std::filesystem::path peer_program() { return test::binary_dir() / "peer" / "zurera-peer"; }

// Binding port 0 makes the kernel choose an unused port. The acceptor closes on return, which
// leaves the number usable in two ways: for a peer to bind, or as an address where nothing
// listens.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// A peer in a fresh directory, pointed at a lobby address.
struct PeerRun {
  // The config file and the database live in this run's own directory, so no run sees the state of
  // another. Without use_port the peer gets a port from free_port().
  PeerRun(std::string lobby, std::vector<std::string> extra_env = {}, std::optional<std::uint16_t> use_port = {})
      : port(use_port.value_or(free_port())) {
    std::vector<std::string> env = {"ZURERA_LOBBY_HOST=" + lobby,
                                    "ZURERA_CONFIG_PATH=" + (dir.path() / "client_config.json").string(),
                                    "ZURERA_TX_DB_PATH=" + (dir.path() / "tx.db").string(),
                                    "ZURERA_GPU_PROBE=off"};
    // Callers pass only variables that are not in the list above, so no name occurs twice in the
    // child's environment.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // Built here and not in the initializer list, because the environment needs dir and port
    // first. The port is the only argument; the lobby address travels in the environment.
    peer.emplace(peer_program(), std::vector<std::string>{std::to_string(port)}, env);
  }
  // Declared before peer, so it is destroyed after it: the directory outlives the ChildProcess
  // object whose files it holds.
  test::TempDir dir;
  std::uint16_t port;
  std::optional<ChildProcess> peer;
};

TEST(ZureraPeerProgram, PrintsItsStartUpLinesInOrder) {
  test::FakeHttpServer lobby;
  lobby.on("GET", "/api/public/config", test::FakeReply::json(200, {{"peer_registration", "open"}}));
  const std::string lobby_host = "127.0.0.1:" + std::to_string(lobby.port());
  PeerRun run(lobby_host);
  ASSERT_TRUE(run.peer->wait_for_output(kReady, kStartTimeout)) << run.peer->out() << run.peer->err();
  const std::string p = std::to_string(run.port);
  // The empty std::string makes each + a string concatenation. Neighbouring literals merge by
  // themselves, so + is needed only around the values known at run time.
  const std::string expected = std::string() +
                               "╔══════════════════════════════════════╗\n"
                               "║       zureRA Client - Startup          ║\n"
                               "╚══════════════════════════════════════╝\n"
                               "\n"
                               " Model poll interval: 30s\n"
                               " GPU probe mode: Off\n"
                               " zureRA client docker-v2\n"
                               " Proxy port: " + p + " | lobby: " + lobby_host + " | ollama: (none)\n" +
                               lobby_api_line(lobby_host) + "\n" +
                               " ✅ Lobby reachable — peer_registration=open\n"
                               " Transaction DB: " + (run.dir.path() / "tx.db").string() + "\n" +
                               "🚀 Starting client server on port " + p + "\n" +
                               "⏳ Setup incomplete — open http://127.0.0.1:" + p + "/ to finish configuration\n"
                               "\n"
                               "╔══════════════════════════════════════╗\n"
                               "║     zureRA Client Server Starting      ║\n"
                               "╚══════════════════════════════════════╝\n"
                               "\n"
                               "🌐 Listening on http://127.0.0.1:" + p + "\n" +
                               "🖥️  Web UI: http://127.0.0.1:" + p + "/\n" +
                               "✅ Client server is ready!\n";
  // Only the beginning is compared, so output after the ready line does not matter. Output that is
  // too short still fails, since substr then returns less than expected.
  EXPECT_EQ(run.peer->out().substr(0, expected.size()), expected);
  EXPECT_EQ(run.peer->err(), "");
  run.peer->signal(SIGTERM);
  // SIGTERM has to lead to a normal exit with status 0. A wait that yields no status compares
  // unequal to 0 and fails as well.
  EXPECT_EQ(run.peer->wait(10s), 0);
}

TEST(ZureraPeerProgram, LobbyProbeFailuresAreWarningsNotEnds) {
  test::FakeHttpServer lobby;
  lobby.on("GET", "/api/public/config", test::FakeReply::text(404, "no such thing"));
  const std::string missing = "127.0.0.1:" + std::to_string(free_port());
  // One lobby answers with 404, the other address has no listener. The second text stops after the
  // colon because the system's own error message follows it.
  const struct {
    std::string lobby_host;
    std::string warning;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(lobby.port()), " ⚠️ Lobby probe failed: Lobby config fetch failed (404 Not Found): no such thing"},
      {missing, " ⚠️ Lobby probe failed: Lobby unreachable at " + lobby_http_url(missing, "/api/public/config") + ": "},
  };
  for (const auto& c : cases) {
    PeerRun run(c.lobby_host);
    ASSERT_TRUE(run.peer->wait_for_output(kReady, kStartTimeout)) << run.peer->out() << run.peer->err();
    // rfind with position 0 can match only at the very start, so the warning must be the first
    // thing on stderr.
    EXPECT_EQ(run.peer->err().rfind(c.warning, 0), 0u) << run.peer->err();
  }
}

TEST(ZureraPeerProgram, HelpAndBadArgumentsAreClearErrors) {
  ChildProcess help(peer_program(), {"--help"});
  EXPECT_EQ(help.wait(kStartTimeout), 0);
  EXPECT_NE(help.out().find("Usage: zurera-peer [PORT [LOBBY [OLLAMA_HOST]]]"), std::string::npos);

  // Covers a number above 65535, letters, a negative number, an empty argument and a trailing
  // space. "-1" must be reported as a bad port, while "--verbose" below is an unknown option.
  for (const std::string bad : {"70000", "abc", "-1", "", "80 "}) {
    ChildProcess peer(peer_program(), {bad});
    EXPECT_EQ(peer.wait(kStartTimeout), 2) << bad;
    EXPECT_NE(peer.err().find("Invalid port '" + bad + "'"), std::string::npos) << peer.err();
  }
  ChildProcess unknown(peer_program(), {"--verbose"});
  EXPECT_EQ(unknown.wait(kStartTimeout), 2);
  EXPECT_NE(unknown.err().find("Unknown option '--verbose'"), std::string::npos);
}

TEST(ZureraPeerProgram, EndsWithAnErrorWhenItCannotServe) {
  asio::io_context io;
  // Stays open until the test ends, which keeps its port occupied while the first case's peer
  // tries to bind it.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string nowhere = "127.0.0.1:" + std::to_string(free_port());
  // The cases without a port get a free one, so only the bind address can stop them. The last
  // binds all interfaces with no token set and must name the missing variable in its error.
  const struct {
    std::vector<std::string> env;
    std::optional<std::uint16_t> port;
    std::string error;
  } cases[] = {
      {{}, taken.local_endpoint().port(), "❌ Client server error: Address already in use"},
      {{"ZURERA_PROXY_BIND=localhost"}, std::nullopt, "❌ Client server error: invalid socket address syntax"},
      {{"ZURERA_PROXY_BIND=0.0.0.0"}, std::nullopt, "ZURERA_PROXY_TOKEN"},
  };
  for (const auto& c : cases) {
    PeerRun run(nowhere, c.env, c.port);
    const auto status = run.peer->wait(kStartTimeout);
    // Stops here if the peer is still running at the timeout, since the next line dereferences the
    // status.
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0) << c.error;
    EXPECT_NE(run.peer->err().find(c.error), std::string::npos) << run.peer->err();
    // This is the banner printed just before listening; the earlier "Client - Startup" banner may
    // appear without failing the check.
    EXPECT_EQ(run.peer->out().find("Client Server Starting"), std::string::npos) << run.peer->out();
  }
}

TEST(ZureraPeerProgram, LocalPortAsCurlSeesIt) {
  // Nothing listens at this lobby address, yet the peer must become ready. The token makes the
  // bearer checks below apply.
  PeerRun run("127.0.0.1:" + std::to_string(free_port()), {"ZURERA_PROXY_TOKEN=t0ken"});
  ASSERT_TRUE(run.peer->wait_for_output(kReady, kStartTimeout)) << run.peer->out() << run.peer->err();
  const auto port = run.port;
  const auto bearer = std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer t0ken"}};

  // Sent without the token, so /health must answer openly. The body is compared as text, which
  // fixes the order of its keys too.
  EXPECT_EQ(raw_http(port, "GET", "/health").body,
            R"({"status":"ok","llm_url":null,"llm_backend":null,"attached_servers":0,"models_count":null,)"
            R"("setup_complete":false,"llm_ready":false})");
  // The same unknown path gives 401 without the token and 404 with it: the token is checked before
  // a missing route is revealed.
  EXPECT_EQ(raw_http(port, "GET", "/no/such/route").status, 401u);
  EXPECT_EQ(raw_http(port, "GET", "/no/such/route", bearer).status, 404u);
  const auto not_allowed = raw_http(port, "DELETE", "/health");
  EXPECT_EQ(not_allowed.status, 405u);
  EXPECT_EQ(not_allowed.header("allow"), "GET,HEAD");
  EXPECT_EQ(raw_http(port, "GET", "/api/peer/no-such").status, 404u);  // alias: exempt from the token
  EXPECT_EQ(raw_http(port, "GET", "/").status, 401u);
  const auto page = raw_http(port, "GET", "/", bearer);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // One byte more than 2 MiB, 2097153 in all. The size must decide the answer, giving 413 and not
  // 404 for the unknown path.
  const auto big = raw_http(port, "POST", "/api/client/no-such", {}, std::string(2 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(big.status, 413u);
  // The token is valid here, so the 403 can come only from the foreign Host name. The next request
  // tests a foreign Origin in the same way, on a path under /api/client/.
  EXPECT_EQ(raw_http(port, "GET", "/", {{"Host", "evil.example:11345"}, {"Authorization", "Bearer t0ken"}}).status,
            403u);
  EXPECT_EQ(raw_http(port, "POST", "/api/client/no-such", {{"Origin", "http://evil.example"}}).status, 403u);

  run.peer->signal(SIGTERM);
  EXPECT_EQ(run.peer->wait(10s), 0);
}

}  // namespace
}  // namespace zurera
