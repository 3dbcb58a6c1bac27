// The zurera-peer program as a user starts it: it serves GET /health on the
// port given on its command line and refuses a bad port or a taken one.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "platform/core/test_support/child_process.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
namespace asio = boost::asio;

// Runs the built program as a child process and judges it by its output, its exit status and its
// HTTP answers. The first test waits for the ready line before it sends requests, then ends the
// program with SIGTERM. The other two expect it to exit by itself and look for the reason on
// stderr. This timeout bounds both the wait for the ready line and the wait for such an exit.
constexpr auto kStartTimeout = 30s;

std::filesystem::path peer_program() { return test::binary_dir() / "peer" / "zurera-peer"; }

// A port that was free a moment ago (the OS hands out a fresh one for port 0).
std::uint16_t free_port() {
  // The probe socket closes when the function returns, which is what lets the child bind the same
  // port afterwards.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

TEST(ZureraPeerProgram, ServesHealthUntilTerminated) {
  const std::uint16_t port = free_port();
  ChildProcess peer(peer_program(), {std::to_string(port)});
  ASSERT_TRUE(peer.wait_for_output("✅ Client server is ready!", kStartTimeout)) << peer.out() << peer.err();
  EXPECT_NE(peer.out().find("🚀 Starting client server on port " + std::to_string(port)), std::string::npos);
  EXPECT_NE(peer.out().find("🌐 Listening on http://127.0.0.1:" + std::to_string(port)), std::string::npos);

  platform::runtime::Runtime rt(1);
  const auto client = platform::http::Client::create();
  ASSERT_TRUE(client);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto health = rt.block_on(client->get(base + "/health"));
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->headers.get("content-type"), "application/json");
  EXPECT_EQ(health->body, R"({"status":"ok"})");

  // Paths are matched exactly: a trailing slash is another, unknown path (404), while a known path
  // with the wrong method gives 405.
  const auto trailing = rt.block_on(client->get(base + "/health/"));
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->status, 404);
  const auto wrong_method = rt.block_on(client->post_json(base + "/health", nlohmann::json::object()));
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);

  // The program handles the signal and exits with 0, instead of being killed by it.
  peer.signal(SIGTERM);
  EXPECT_EQ(peer.wait(10s), 0);
}

TEST(ZureraPeerProgram, RefusesABadPort) {
  // 70000 is above the highest port, 65535. "80 " starts with a valid number, so the whole
  // argument has to be one.
  for (const std::string bad : {"70000", "abc", "-1", "", "80 "}) {
    ChildProcess peer(peer_program(), {bad});
    const auto status = peer.wait(kStartTimeout);
    ASSERT_TRUE(status.has_value()) << bad;
    EXPECT_NE(*status, 0) << bad;
    EXPECT_NE(peer.err().find("Invalid port '" + bad + "'"), std::string::npos) << peer.err();
    EXPECT_EQ(peer.out().find("Listening"), std::string::npos);
  }
}

TEST(ZureraPeerProgram, FailsWhenThePortIsTaken) {
  asio::io_context io;
  // Bound and listening for the whole test, so the child cannot bind this port.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  ChildProcess peer(peer_program(), {std::to_string(port)});
  const auto status = peer.wait(kStartTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(peer.err().find("❌ Client server error: Address already in use"), std::string::npos) << peer.err();
  // The banner must be absent, so the bind has to fail before the program announces its start.
  EXPECT_EQ(peer.out().find("Client Server Starting"), std::string::npos) << peer.out();
}

}  // namespace
}  // namespace zurera
