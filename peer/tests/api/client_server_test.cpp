// The local port's request pipeline in one process: the request guard, the
// /api/peer alias, the local token, the health report, the dashboard, the
// shared error replies and the body limit, over a real socket.
#include "api/client_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/dashboard.hpp"
#include "api/local_auth.hpp"
#include "api/request_guard.hpp"
#include "peer/tests/support/raw_http.hpp"
#include "peer/tests/support/run_coroutine.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer_core/app_state.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera {
namespace {

namespace http = platform::http;
using test::raw_http;
using test::ScopedEnv;

// The pipeline of the local port over the state's routers, plus one client API
// route that echoes the path and query it received. The server reads its
// settings from the environment when it starts: a test that sets one starts
// it again.
class ClientServerTest : public ::testing::Test {
 protected:
  // Builds the state every test starts from: a database file in the temporary directory, a default
  // client config and no language model server attached. Setup is marked incomplete, and this is
  // the state the health test sees first.
  ClientServerTest() {
    auto db = open_tx_db_at((dir_.path() / "tx.db").string());
    EXPECT_TRUE(db) << db.error();
    auto config = std::make_shared<SharedClientConfig>();
    state_ = build_app_state(AppStateParts{.peer_state = std::make_shared<PeerState>(),
                                           .config = config,
                                           .lobby_host = "127.0.0.1:8080",
                                           .port = 0,
                                           .bind_address = "127.0.0.1",
                                           .network_control = nullptr,
                                           .cluster_resync = nullptr,
                                           .swarm_resync = nullptr,
                                           .setup_complete = false,
                                           .tx_db = *db,
                                           .request_rates = std::make_shared<RequestRateTracker>(),
                                           .connections = std::make_shared<SharedConnectionTable>(),
                                           .peer_moderation = nullptr},
                             ClientConfig{});
    // Comes last because start_server dereferences state_, which has to be built by then.
    start_server();
  }

  // Can be called again within a test. It stops the running server, then builds a new router and
  // middleware chain over the same state_, so changes made to the state survive the restart. The
  // listening port need not survive it.
  void start_server() {
    if (server_) server_->stop();
    // The token handed to the middleware below comes from this context, so an environment variable
    // a test sets must be in place before this call.
    const auto context = client_api_context(*state_);
    auto router = build_client_router(context);
    // Returns the target as the handler sees it, after the middleware has run, so a test can tell
    // whether the path was rewritten on the way in.
    router.get("/api/client/echo", [](http::Request& request) -> boost::asio::awaitable<http::Response> {
      co_return http::Response::text(200, request.target);
    });
    // Answers with the size of the body instead of the body itself, which keeps the reply to a few
    // digits even for the largest request the limit lets through.
    router.post("/api/client/echo", [](http::Request& request) -> boost::asio::awaitable<http::Response> {
      co_return http::Response::text(200, std::to_string(request.body.size()));
    });
    // Stands in for a proxy route (the real ones answer by the servers attached).
    router.post("/api/echo", [](http::Request& request) -> boost::asio::awaitable<http::Response> {
      co_return http::Response::text(200, std::to_string(request.body.size()));
    });
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // number is known only once the server is up.
    auto server = http::Server::start(
        rt_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, std::move(router),
        client_server_middleware("127.0.0.1", context->proxy->settings.local_token), client_server_options());
    EXPECT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
  }

  // Read this again for each request and do not keep the value: start_server may have moved the
  // server to another port.
  std::uint16_t port() const { return server_->port(); }

  // Members are destroyed in reverse order of declaration. The server goes first, then the state,
  // the runtime whose executor it runs on, and last the directory that holds the database file.
  // Keep server_ at the end and dir_ at the top.
  test::TempDir dir_;
  platform::runtime::Runtime rt_{2};
  std::shared_ptr<AppState> state_;
  std::optional<http::Server> server_;
};

// The bodies are compared as whole strings, so the order of the keys counts, and so does the
// difference between null and 0. With no catalogue models_count is null, while attached_servers is
// already 0.
TEST_F(ClientServerTest, HealthReportsTheStateInItsFixedKeyOrder) {
  const auto fresh = raw_http(port(), "GET", "/health");
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_EQ(fresh.header("content-type"), "application/json");
  EXPECT_EQ(fresh.body,
            R"({"status":"ok","llm_url":null,"llm_backend":null,"attached_servers":0,"models_count":null,)"
            R"("setup_complete":false,"llm_ready":false})");

  // The flags are changed while the server runs, and the next reply must show them without a
  // restart.
  state_->setup_complete->store(true);
  state_->llm_ready->store(true);
  // Two servers; the first in order is the default. Three model names in the catalogue.
  state_->llm_registry->write([](LlmRegistryState& registry) {
    // The first URL ends in a slash and the expected llm_url below does not, so this entry also
    // checks that the trailing slash is dropped.
    const std::pair<const char*, const char*> servers[] = {{"ollama", "http://10.0.0.5:11434/"},
                                                           {"vllm", "http://10.0.0.6:8000"}};
    std::uint32_t order = 0;
    for (const auto& [kind, url] : servers) {
      LlmServerEntry entry;
      entry.id = entry.kind = kind;
      entry.url = url;
      entry.attached = true;
      // Gives ollama 0 and vllm 1. The lower number makes ollama the server named in llm_url and
      // llm_backend.
      entry.order = order++;
      AttachedServer server;
      // Must run before the entry is moved into the server two lines down, since the backend is
      // built from the entry's fields.
      server.backend = std::make_shared<const LlmBackend>(
          llm_backend_from_entry(entry, std::nullopt, *http::Client::create()));
      server.entry = std::move(entry);
      // Keyed by kind and not by entry.id, because entry has been moved from at this point.
      registry.servers.emplace(kind, std::move(server));
    }
    // The catalogue has to be created before its names can be filled in. Its presence is what
    // turns models_count from null into a number.
    registry.catalog.emplace();
    registry.catalog->model_names = {"a", "b", "c"};
  });
  // Leaving out check, or giving exactly llm, reports the three models. A different value, the
  // empty one and the upper-case LLM included, reports 0, and a parameter with another name is
  // ignored. The other fields stay the same in all six cases.
  const struct {
    const char* target;
    const char* models_count;
  } cases[] = {{"/health", "3"},         {"/health?check=llm", "3"},
               {"/health?other=1", "3"}, {"/health?check=fast", "0"},
               {"/health?check=", "0"},  {"/health?check=LLM", "0"}};
  for (const auto& c : cases) {
    const auto reply = raw_http(port(), "GET", c.target);
    // The count is spliced in without quotes, so "3" in the table becomes the JSON number 3 in the
    // expected body.
    EXPECT_EQ(reply.body,
              std::string(R"({"status":"ok","llm_url":"http://10.0.0.5:11434","llm_backend":"ollama",)") +
                  R"("attached_servers":2,"models_count":)" + c.models_count +
                  R"(,"setup_complete":true,"llm_ready":true})")
        << c.target;
  }
  // A repeated parameter is an error even when both values agree; neither the first nor the last
  // one wins.
  const auto twice = raw_http(port(), "GET", "/health?check=llm&check=llm");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_NE(twice.body.find("Failed to deserialize query string: "), std::string::npos);
}

TEST_F(ClientServerTest, RouterRepliesNotFoundAndMethodNotAllowed) {
  // Paths match exactly: a trailing slash makes another path, and the /api/peer alias does not
  // apply to upper-case letters.
  for (const char* path : {"/health/", "/index.html", "/assets/other.svg", "/api/peer", "/API/peer/echo"}) {
    const auto reply = raw_http(port(), "GET", path);
    EXPECT_EQ(reply.status, 404u) << path;
    EXPECT_EQ(reply.body, "") << path;
  }
  // A known path with the wrong method gives 405, not 404. HEAD appears in the Allow list beside
  // GET.
  const auto post_health = raw_http(port(), "POST", "/health");
  EXPECT_EQ(post_health.status, 405u);
  EXPECT_EQ(post_health.header("allow"), "GET,HEAD");
}

TEST_F(ClientServerTest, DashboardAndLogoAreServedWhole) {
  const auto page = raw_http(port(), "GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, dashboard_document());
  EXPECT_EQ(page.header("content-length"), std::to_string(dashboard_document().size()));
  EXPECT_EQ(page.header("cache-control"), "");

  // HEAD must announce the length GET would send while carrying no body.
  const auto head = raw_http(port(), "HEAD", "/");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), std::to_string(dashboard_document().size()));
  EXPECT_EQ(head.body, "");

  const auto logo = raw_http(port(), "GET", "/assets/logo.svg");
  EXPECT_EQ(logo.header("content-type"), "image/svg+xml");
  EXPECT_EQ(logo.body, logo_svg());
  // The network graph: 33 dots joined by one path of straight lines.
  const auto count = [&](std::string_view what) {
    std::size_t n = 0;
    // Each search starts one character past the last match, and the loop ends when find returns
    // npos, so a text without a match counts as 0.
    for (auto at = logo.body.find(what); at != std::string::npos; at = logo.body.find(what, at + 1)) ++n;
    return n;
  };
  // The space after the tag name keeps closing tags and longer tag names out of the count.
  EXPECT_EQ(count("<circle "), 33u);
  EXPECT_EQ(count("<path "), 1u);
  // The view box starts at -256 and is 512 wide and high, so it ends at 256 on both axes and the
  // origin sits in the centre of the drawing.
  EXPECT_NE(logo.body.find(R"(viewBox="-256 -256 512 512")"), std::string::npos);
}

// The page may run only its own scripts and talk only to its own origin.
TEST_F(ClientServerTest, DashboardPolicyAllowsNoOutsideOrigin) {
  // The placeholder page has no script, so there would be no script hash for the checks below to
  // find.
  if (dashboard_document().find("<script") == std::string_view::npos)
    GTEST_SKIP() << "built with the placeholder page";
  const auto page = raw_http(port(), "GET", "/");
  const std::string policy = page.header("content-security-policy");
  EXPECT_EQ(policy, dashboard_policy());
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  // Both schemes are listed because "http:" is not a substring of "https:". The star catches
  // wildcard sources.
  for (const char* outside : {"http:", "https:", "ws:", "*"}) {
    EXPECT_EQ(policy.find(outside), std::string::npos) << outside << " in " << policy;
  }
  // Scripts by hash only: an inline script or handler slipped into the page does not run.
  const auto scripts_at = policy.find("script-src ");
  // An ASSERT and not an EXPECT: with npos as the start, the substr call below would throw instead
  // of reporting a failed check.
  ASSERT_NE(scripts_at, std::string::npos) << policy;
  // Cuts out the one directive, from its name up to the next semicolon, so that 'self' or
  // 'unsafe-inline' in another directive does not fail the checks below. If it is the last
  // directive and no semicolon follows, the length is larger than what remains and substr stops at
  // the end of the string.
  const std::string scripts = policy.substr(scripts_at, policy.find(';', scripts_at) - scripts_at);
  EXPECT_NE(scripts.find("'sha256-"), std::string::npos) << scripts;
  EXPECT_EQ(scripts.find("'unsafe-inline'"), std::string::npos) << scripts;
  EXPECT_EQ(scripts.find("'self'"), std::string::npos) << scripts;
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  // Every script of the page is inline: none is loaded from elsewhere.
  EXPECT_EQ(page.body.find("<script src"), std::string::npos);
  EXPECT_EQ(page.body.find("<link rel=\"stylesheet\""), std::string::npos);
}

TEST_F(ClientServerTest, PeerAliasServesTheClientApiWithItsQuery) {
  EXPECT_EQ(raw_http(port(), "GET", "/api/peer/echo?limit=5&offset=10").body,
            "/api/client/echo?limit=5&offset=10");
  // Even a bare question mark with nothing after it is kept, so the rewrite touches the path and
  // leaves the rest of the target as it came.
  EXPECT_EQ(raw_http(port(), "GET", "/api/peer/echo?").body, "/api/client/echo?");
  EXPECT_EQ(raw_http(port(), "GET", "/api/peers/echo").status, 404u);  // becomes /api/clients/echo
}

TEST_F(ClientServerTest, LocalTokenGuardsAllButHealthTheDashboardAndTheClientApi) {
  // The spaces around the value are deliberate: the cases below send s3cret without them and must
  // match, so the setting is trimmed when it is read.
  ScopedEnv token("ZURERA_PROXY_TOKEN", "  s3cret  ");
  start_server();
  // The header may hold the bare token or put Bearer or bearer before it, with extra spaces around
  // the token ignored; BEARER and Basic are refused. The unknown paths give 401 here, though
  // /index.html gives 404 when no token is set, which shows that the token is checked before
  // routing.
  const struct {
    const char* method;
    const char* target;
    std::optional<std::string> authorization;
    unsigned status;
  } cases[] = {
      {"POST", "/api/echo", "Bearer s3cret", 200},
      {"POST", "/api/echo", "bearer s3cret", 200},
      {"POST", "/api/echo", "s3cret", 200},
      {"POST", "/api/echo", "Bearer   s3cret  ", 200},
      {"POST", "/api/echo", "BEARER s3cret", 401},
      {"POST", "/api/echo", "Basic s3cret", 401},
      {"POST", "/api/echo", "Bearer s3cre", 401},
      {"POST", "/api/echo", std::nullopt, 401},
      // The dashboard page and its logo from this machine, as the client API the page calls.
      {"GET", "/", std::nullopt, 200},
      {"GET", "/assets/logo.svg", std::nullopt, 200},
      {"GET", "/index.html", std::nullopt, 401},
      {"GET", "/no/such/route", std::nullopt, 401},
      {"GET", "/health", std::nullopt, 200},
      {"GET", "/health?probe=1", std::nullopt, 200},
      {"GET", "/api/client/echo", std::nullopt, 200},
      {"GET", "/api/peer/echo", std::nullopt, 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // With nullopt no Authorization header is sent at all, which is a different case from sending
    // one with a wrong value.
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    const auto reply = raw_http(port(), c.method, c.target, headers);
    EXPECT_EQ(reply.status, c.status)
        << c.method << " " << c.target << " " << c.authorization.value_or("(none)");
    if (c.status == 401) {
      // The refusal says what is missing and which header carries it, and
      // names the scheme as every 401 must (RFC 9110, section 11.6.1).
      EXPECT_EQ(reply.body, kLocalTokenNeededText);
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.header("www-authenticate"), "Bearer");
    }
  }
  // Trimming must not reach beyond blanks: the trailing 0x7f byte stays part of the value, so it
  // differs from the token. This calls the comparison directly, without a request.
  EXPECT_FALSE(token_matches_header(std::string_view("Bearer s3cret\x7f"), "s3cret"));
}

TEST_F(ClientServerTest, ForeignHostOrOriginIsRefusedBeforeRouting) {
  const struct {
    const char* method;
    const char* target;
    // Origin matters for the POST cases: a foreign one or the literal null is refused, a local one
    // or none at all passes. The GET with a foreign Origin is let through.
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  } cases[] = {
      {"GET", "/", {{"Host", "evil.example:11345"}}, 403},
      {"GET", "/no/such/route", {{"Host", "evil.example"}}, 403},
      {"GET", "/api/client/echo", {{"Host", "127.0.0.2:11345"}}, 403},
      {"GET", "/health", {{"Host", "evil.example:11345"}}, 200},
      {"GET", "/", {{"Host", "localhost:11345"}}, 200},
      {"GET", "/", {{"Host", "LOCALHOST"}}, 200},
      {"GET", "/", {{"Host", "[::1]:8080"}}, 200},
      {"POST", "/api/client/echo", {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/api/client/echo", {{"Origin", "null"}}, 403},
      {"POST", "/api/client/echo", {{"Host", "localhost:1"}, {"Origin", "http://localhost:1"}}, 200},
      {"POST", "/api/client/echo", {}, 200},
      {"GET", "/api/client/echo", {{"Origin", "http://evil.example"}}, 200},
  };
  for (const auto& c : cases) {
    const auto reply = raw_http(port(), c.method, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status)
        << c.method << " " << c.target << " " << testing::PrintToString(c.headers);
  }
  // Refused before the token check: a foreign page learns nothing about it.
  ScopedEnv token("ZURERA_PROXY_TOKEN", "s3cret");
  start_server();
  EXPECT_EQ(raw_http(port(), "GET", "/", {{"Host", "evil.example:11345"}}).status, 403u);
  // The address the port is bound to is also accepted as Host, again whatever the port. It is
  // checked by a direct call because the test server binds to 127.0.0.1.
  EXPECT_TRUE(allowed_host("10.1.2.3:11345", "10.1.2.3"));
}

// The local port's middleware over one request from `remote`, ending in a
// handler that answers 200: the status the request gets before any route.
unsigned pipeline_status(const std::vector<http::Middleware>& chain, std::string remote, std::string method,
                         std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request request;
  request.method = std::move(method);
  request.set_target(std::move(target));
  request.remote_address = std::move(remote);
  for (auto& [name, value] : headers) request.headers.add(std::move(name), std::move(value));
  // One slot for each middleware plus a last one for the handler. With three middlewares, nexts[3]
  // is the handler, nexts[2] runs chain[2] and passes on nexts[3], and nexts[0] is the entry. The
  // vector gets its full size here because the lambdas refer to its elements, which must not move
  // later.
  std::vector<http::Next> nexts(chain.size() + 1);
  nexts.back() = [](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::empty(200);
  };
  // Testing before the decrement runs i from size - 1 down to 0 without wrapping the unsigned
  // index. For an empty chain the loop does nothing and the front slot is the handler itself.
  for (std::size_t i = chain.size(); i-- > 0;) {
    // The index is captured by value because it changes with each turn; the chain and the slots
    // are captured by reference and outlive the run below.
    nexts[i] = [&chain, &nexts, i](http::Request& r) { return chain[i](r, nexts[i + 1]); };
  }
  unsigned status = 0;
  // The coroutine reads its captures through the lambda object, a temporary that lives until the
  // end of this whole statement. Creating the coroutine in one statement and running it in a later
  // one would leave it with a dead lambda.
  test::run([&]() -> boost::asio::awaitable<void> { status = (co_await nexts.front()(request)).status; }());
  return status;
}

// A port shared on the network (a bind on every address, with a token): a
// request from another machine names the peer as it knows it and carries the
// token on every route but /health, the client API included; a Host that
// names this machine gets it no further. From loopback, also as a dual-stack
// listener sees it, the dashboard's rules hold. Without a token nothing but
// /health answers another machine.
TEST(LocalPortOnTheNetwork, OtherMachinesNeedTheTokenEverywhereButHealth) {
  // Both chains must outlive the table below, which holds pointers to them.
  const auto with_token = client_server_middleware("0.0.0.0", std::string("s3cret"));
  const auto without_token = client_server_middleware("0.0.0.0", std::nullopt);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers token = {{"Authorization", "Bearer s3cret"}};
  // Takes the headers by value, so the shared token list stays unchanged and each case gets its
  // own copy with one more header.
  const auto plus = [](Headers headers, std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
  };
  // A 200 here means that the chain let the request through to the stub handler; no router is
  // involved, so /v1/models passes without such a route.
  const struct {
    const std::vector<http::Middleware>* chain;
    const char* remote;
    const char* method;
    const char* target;
    Headers headers;
    unsigned status;
  } cases[] = {
      {&with_token, "10.0.0.7", "GET", "/v1/models", plus(token, "Host", "10.0.0.5:11345"), 200},
      {&with_token, "10.0.0.7", "GET", "/v1/models", plus(token, "Host", "peer-box.lan:11345"), 200},
      {&with_token, "::ffff:10.0.0.7", "GET", "/v1/models", plus(token, "Host", "peer-box.lan"), 200},
      {&with_token, "fd00::7", "GET", "/v1/models", plus(token, "Host", "[fd00::5]:11345"), 200},
      {&with_token, "10.0.0.7", "GET", "/v1/models", {{"Host", "10.0.0.5:11345"}}, 401},
      {&with_token, "10.0.0.7", "PUT", "/api/client/settings", {{"Host", "127.0.0.1:11345"}}, 401},
      {&with_token, "10.0.0.7", "POST", "/api/client/chat", {{"Host", "127.0.0.1:11345"}}, 401},
      {&with_token, "::ffff:10.0.0.7", "GET", "/api/peer/status", {{"Host", "localhost"}}, 401},
      {&with_token, "10.0.0.7", "GET", "/", {{"Host", "10.0.0.5:11345"}}, 401},
      {&with_token, "10.0.0.7", "GET", "/api/client/status", plus(token, "Host", "peer-box.lan"), 200},
      {&with_token, "10.0.0.7", "GET", "/", plus(token, "Host", "10.0.0.5:11345"), 200},
      {&with_token, "10.0.0.7", "GET", "/health", {{"Host", "peer-box.lan"}}, 200},
      {&with_token, "10.0.0.7", "POST", "/api/client/settings", plus(token, "Origin", "http://evil.example"),
       403},
      {&with_token, "127.0.0.1", "GET", "/api/client/status", {{"Host", "127.0.0.1:11345"}}, 200},
      {&with_token, "::ffff:127.0.0.1", "GET", "/api/client/status", {{"Host", "127.0.0.1:11345"}}, 200},
      {&with_token, "::1", "PUT", "/api/client/settings", {{"Host", "[::1]:11345"}}, 200},
      {&with_token, "::ffff:127.0.0.1", "GET", "/api/client/status", plus(token, "Host", "peer-box.lan"),
       403},
      {&with_token, "127.0.0.1", "GET", "/v1/models", {{"Host", "127.0.0.1:11345"}}, 401},
      {&with_token, "127.0.0.1", "GET", "/", {{"Host", "127.0.0.1:11345"}}, 200},
      {&with_token, "::1", "GET", "/assets/logo.svg", {{"Host", "localhost:11345"}}, 200},
      {&with_token, "127.0.0.1", "GET", "/", {{"Host", "evil.example:11345"}}, 403},
      {&without_token, "10.0.0.7", "GET", "/api/client/status", {{"Host", "10.0.0.5:11345"}}, 401},
      {&without_token, "10.0.0.7", "GET", "/v1/models", {{"Host", "10.0.0.5:11345"}}, 401},
      {&without_token, "10.0.0.7", "GET", "/health", {}, 200},
      {&without_token, "127.0.0.1", "GET", "/v1/models", {{"Host", "localhost:11345"}}, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pipeline_status(*c.chain, c.remote, c.method, c.target, c.headers), c.status)
        << (c.chain == &with_token ? "token, " : "no token, ") << c.remote << " " << c.method << " "
        << c.target << " " << testing::PrintToString(c.headers);
  }
}

TEST_F(ClientServerTest, BodyLimitIsTwoMebibytes) {
  // A body of exactly the limit must pass and one byte more must fail, so an off-by-one in the
  // comparison shows up on either side.
  const std::string exact(kRequestBodyLimit, 'a');
  const auto fits = raw_http(port(), "POST", "/api/client/echo", {}, exact);
  EXPECT_EQ(fits.status, 200u);
  EXPECT_EQ(fits.body, std::to_string(kRequestBodyLimit));
  const auto over = raw_http(port(), "POST", "/api/client/echo", {}, exact + "a");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(ErrorReplies, UpstreamErrorIsJsonInAPlainTextReply) {
  const auto reply = upstream_error_response("Lobby config fetch failed", "bad \"gateway\" — é");
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, R"({"error":"Lobby config fetch failed: bad \"gateway\" — é"})");
  // The plain variant sends the message as it is, with no JSON around it.
  EXPECT_EQ(plain_error_response(404, "Cluster not found").body, "Cluster not found");
}

}  // namespace
}  // namespace zurera
