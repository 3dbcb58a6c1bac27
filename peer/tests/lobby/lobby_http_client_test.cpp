/*
 * Checks that the lobby client's options, the stored host text and the URL built from it work
 * together over plain HTTP and over TLS. Each round trip starts a local server, feeds its address
 * through apply_runtime_overrides, builds the URL from the stored host and fetches it with a
 * client. The host is stored without a scheme, so the choice of TLS has to survive separately
 * until the URL is built. The tests hold ZURERA_LOBBY_TLS without a value at their start so that
 * the surrounding environment cannot decide the scheme.
 */
#include "lobby/lobby_http_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/client_config_env.hpp"
#include "config/lobby_url.hpp"
#include "peer/tests/fakes/fake_http_server.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/http/server.hpp"
#include "platform/http/tests/test_certificates.hpp"
#include "platform/http/tls.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera {
namespace {

namespace http = platform::http;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// A lobby on 127.0.0.1 that answers the configuration probe (over TLS when
// the test asks for it).
class LobbyTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so tests do not collide. Call this before port(),
  // because server_ is empty until then.
  void start(http::ServerOptions options = {}) {
    http::Router router;
    router.get("/api/public/config", [](http::Request&) -> boost::asio::awaitable<http::Response> {
      co_return http::Response::json(200, nlohmann::json{{"peer_registration", "register"}});
    });
    auto server = http::Server::start(rt_.executor(), tcp::endpoint(make_address("127.0.0.1"), 0),
                                      std::move(router), {}, std::move(options));
    ASSERT_TRUE(server.has_value()) << server.error();
    server_.emplace(std::move(*server));
  }
  std::string port() const { return std::to_string(server_->port()); }

  // Declared first, so it is in place before the server starts and is destroyed after everything
  // else in the fixture.
  test::ScopedEnv tls_env_{"ZURERA_LOBBY_TLS", std::nullopt};
  platform::runtime::Runtime rt_{2};
  std::optional<http::Server> server_;
};

// Needs no running server: it reads the options and only builds a client.
TEST_F(LobbyTest, ClientSettings) {
  http::ClientOptions options = lobby_http_client_options();
  EXPECT_EQ(options.total_timeout, std::chrono::seconds(30));
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(10));
  EXPECT_TRUE(options.verify_tls);
  EXPECT_FALSE(options.follow_redirects);
  EXPECT_TRUE(build_lobby_http_client().has_value());
}

TEST(LobbyHttpClient, PlainLobbyThroughTheFake) {
  // This test does not use the fixture, so it has to hold the variable itself.
  test::ScopedEnv tls_env("ZURERA_LOBBY_TLS", std::nullopt);
  test::FakeHttpServer lobby;
  lobby.on("GET", "/api/public/config",
           test::FakeReply::json(200, nlohmann::json{{"peer_registration", "register"}}));
  const std::string port = std::to_string(lobby.port());
  ClientConfig config;
  apply_runtime_overrides(config, "http://127.0.0.1:" + port + "/", std::nullopt);
  EXPECT_EQ(config.lobby_host, "127.0.0.1:" + port);
  // The path is given without a leading slash here and with one in the TLS test; both must give
  // exactly one slash after the port.
  std::string url = lobby_http_url(config.lobby_host, "api/public/config");
  EXPECT_EQ(url, lobby.url("/api/public/config"));

  platform::runtime::Runtime rt(2);
  auto client = build_lobby_http_client();
  ASSERT_TRUE(client.has_value()) << client.error();
  auto reply = rt.block_on(client->get(url));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->json().value().at("peer_registration"), "register");
  auto seen = lobby.requests();
  // Exactly one request: building the client sends nothing, and the get is not repeated.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/public/config");
}

// A lobby given as "https://host:port" is reached over TLS on every later call
// made from the stored "host:port" text.
TEST_F(LobbyTest, HttpsLobbyKeepsTls) {
  test::TempDir dir;
  const auto certificates = http::test::make_test_certificates(dir.path(), "IP:127.0.0.1");
  auto tls = http::make_server_tls_context(certificates.server_cert_file, certificates.server_key_file);
  ASSERT_TRUE(tls.has_value()) << tls.error();
  http::ServerOptions options;
  options.tls = *tls;
  start(options);

  ClientConfig config;
  apply_runtime_overrides(config, "https://127.0.0.1:" + port(), std::nullopt);
  EXPECT_EQ(config.lobby_host, "127.0.0.1:" + port());  // stored without its scheme
  // Only the bare host goes in, yet the result must start with https, so the scheme seen by the
  // override above is remembered outside lobby_host.
  std::string url = lobby_http_url(config.lobby_host, "/api/public/config");
  EXPECT_EQ(url, "https://127.0.0.1:" + port() + "/api/public/config");

  // Starts from the lobby's own options and adds just the test CA, so verification stays on and
  // the success below depends on the issuer being known.
  http::ClientOptions trusting = lobby_http_client_options();
  trusting.extra_ca_file = certificates.ca_file;
  auto client = http::Client::create(trusting);
  ASSERT_TRUE(client.has_value()) << client.error();
  auto reply = rt_.block_on(client->get(url));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200u);

  // The lobby client checks certificates: an unknown issuer is refused.
  auto untrusted = rt_.block_on(build_lobby_http_client()->get(url));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().starts_with("tls: ")) << untrusted.error();
}

}  // namespace
}  // namespace zurera
