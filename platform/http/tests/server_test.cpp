/*
 * Runs a real server on a loopback port and checks what a client sees on the wire: routing,
 * middleware, limits, keep-alive, streaming and shutdown. A test builds a router, hands it to the
 * fixture's start(), then sends raw request text and inspects the parsed reply. Most handlers echo
 * the request back as JSON, so one reply shows both that the handler ran and what it was given.
 * The client coroutines are driven through the same runtime whose executor the server uses, while
 * the test thread blocks for each result.
 */
#include "platform/http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/http/address.hpp"
#include "platform/http/tests/raw_connection.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera::platform::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using test::RawConnection;
using test::request_text;
using Reply = bhttp::response<bhttp::string_body>;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Each exchange uses a connection of its own, which is closed when c goes out of scope. Tests that
// need several requests on one connection drive RawConnection directly.
asio::awaitable<Reply> exchange(std::uint16_t port, std::string raw, bool head = false) {
  auto c = co_await RawConnection::open(port);
  co_await c->send(std::move(raw));
  co_return co_await c->read_response(head);
}

class ServerTest : public testing::Test {
 protected:
  // Has to return void, because the ASSERT macros leave the function with a plain return. Call it
  // once at the start of a test, before fetch(), which needs port_.
  void start(Router router, std::vector<Middleware> middleware = {}, ServerOptions options = {}) {
    // Port 0 lets the system pick a free port, so tests do not collide; the real number is read
    // back from the server below.
    auto endpoint = parse_socket_address("127.0.0.1:0");
    ASSERT_TRUE(endpoint);
    auto started = Server::start(rt_.executor(), *endpoint, std::move(router), std::move(middleware),
                                 std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  // Errors thrown in the coroutine, such as a connection cut before a full reply, come out of this
  // call, and tests rely on that with EXPECT_THROW.
  Reply fetch(std::string raw, bool head = false) {
    return rt_.block_on(exchange(port_, std::move(raw), head));
  }

  // Declared before server_ so that it is destroyed after it: the server works on this runtime's
  // executor.
  runtime::Runtime rt_{2};
  std::optional<Server> server_;
  std::uint16_t port_ = 0;
};

// Sends back each part of the request as JSON. A missing query value or header shows as "-", which
// keeps it apart from one that is present but empty.
asio::awaitable<Response> echo(Request& r) {
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [k, v] : r.params) params[k] = v;
  co_return Response::json(200, {{"method", r.method},
                                 {"path", r.path},
                                 {"query", r.query},
                                 {"check", r.query_params.get("check").value_or("-")},
                                 {"params", params},
                                 {"agent", r.headers.get("user-agent").value_or("-")},
                                 {"body", r.body},
                                 {"remote", r.remote_address},
                                 {"remote_port", r.remote_port}});
}

// The load pattern takes POST and PUT but not GET, so its allow list is "POST,PUT" with no HEAD.
Router echo_router() {
  Router router;
  router.get("/health", echo)
      .get("/api/client/status", echo)
      .post("/api/client/models/{name}/load", echo)
      .put("/api/client/models/{name}/load", echo)
      .post("/echo", echo);
  return router;
}

TEST_F(ServerTest, HandlerSeesTheWholeRequest) {
  start(echo_router());
  const auto reply = fetch(request_text("POST", "/api/client/models/library%2Fllama3/load?check=llm&x=1",
                                        "{\"a\":1}", "User-Agent: tester\r\n"));
  ASSERT_EQ(reply.result_int(), 200);
  EXPECT_EQ(reply[bhttp::field::content_type], "application/json");
  EXPECT_FALSE(reply[bhttp::field::date].empty());
  const auto body = nlohmann::json::parse(reply.body());
  EXPECT_EQ(body["method"], "POST");
  // The path keeps its percent codes, while the parameter taken from it is decoded: %2F here, a
  // slash in params.
  EXPECT_EQ(body["path"], "/api/client/models/library%2Fllama3/load");
  EXPECT_EQ(body["query"], "check=llm&x=1");
  EXPECT_EQ(body["check"], "llm");
  EXPECT_EQ(body["params"]["name"], "library/llama3");
  EXPECT_EQ(body["agent"], "tester");
  EXPECT_EQ(body["body"], "{\"a\":1}");
  EXPECT_EQ(body["remote"], "127.0.0.1");
  EXPECT_NE(body["remote_port"], 0);
}

TEST_F(ServerTest, NotFoundMethodNotAllowedAndHead) {
  start(echo_router());
  const auto missing = fetch(request_text("GET", "/health/"));
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "");

  const auto wrong = fetch(request_text("DELETE", "/api/client/models/x/load"));
  EXPECT_EQ(wrong.result_int(), 405);
  EXPECT_EQ(wrong[bhttp::field::allow], "POST,PUT");
  EXPECT_EQ(wrong.body(), "");

  const auto head = fetch(request_text("HEAD", "/health"), /*head=*/true);
  EXPECT_EQ(head.result_int(), 200);
  // A HEAD reply announces the length the GET body would have, yet carries no body.
  EXPECT_NE(head[bhttp::field::content_length], "0");
  EXPECT_EQ(head.body(), "");
}

// A token check that exempts /health and a rewrite of /api/peer to /api/client,
// in the order the peer uses them.
std::vector<Middleware> token_and_alias() {
  Middleware alias = [](Request& r, const Next& next) -> asio::awaitable<Response> {
    // "/api/peer" is nine characters long, so substr(9) keeps what follows: /api/peer/status with
    // query check=x becomes /api/client/status?check=x. The path holds no query, so it has to be
    // put back before the target is split anew.
    if (r.path.starts_with("/api/peer"))
      r.set_target("/api/client" + r.path.substr(9) + (r.has_query ? "?" + r.query : ""));
    co_return co_await next(r);
  };
  Middleware token = [](Request& r, const Next& next) -> asio::awaitable<Response> {
    // Returning without calling next ends the chain here, so neither the router nor a handler sees
    // the request.
    if (r.path != "/health" && r.path != "/api/client/status" &&
        r.headers.get("authorization") != "Bearer secret") {
      co_return Response::empty(401);
    }
    // Code after next runs on the way back and can change the finished response, including a 404
    // from the router.
    Response res = co_await next(r);
    res.headers.set("X-Checked", "yes");
    co_return res;
  };
  // The alias must come first. It turns /api/peer/status into /api/client/status, which the token
  // check exempts; the other way round, the check would see the old path and answer 401.
  return {alias, token};
}

TEST_F(ServerTest, MiddlewareAnswersEarlyOrPassesOn) {
  start(echo_router(), token_and_alias());
  struct Case {
    std::string raw;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {request_text("GET", "/health"), 200},
      {request_text("GET", "/api/peer/status?check=x"), 200},
      {request_text("POST", "/echo", "x"), 401},
      {request_text("POST", "/echo", "x", "Authorization: Bearer secret\r\n"), 200},
      // The check runs before routing, so an unknown path is refused first.
      {request_text("GET", "/nowhere"), 401},
      {request_text("GET", "/nowhere", "", "Authorization: Bearer secret\r\n"), 404},
  };
  for (const auto& c : cases) {
    const auto reply = fetch(c.raw);
    EXPECT_EQ(reply.result_int(), c.status) << c.raw;
    // A 401 is made before next is called, so it lacks the header; the 404 has it, as routing
    // happens inside next.
    if (c.status != 401) {
      EXPECT_EQ(reply["X-Checked"], "yes") << c.raw;
    }
  }
  const auto aliased = nlohmann::json::parse(fetch(request_text("GET", "/api/peer/status?check=x")).body());
  EXPECT_EQ(aliased["path"], "/api/client/status");
  EXPECT_EQ(aliased["check"], "x");
}

TEST_F(ServerTest, BodyOverTheLimitIs413) {
  ServerOptions options;
  options.body_limit = 1024;
  options.body_limit_text = "Failed to buffer the request body: length limit exceeded";
  start(echo_router(), {}, options);

  // The limit is inclusive: a body of exactly 1024 bytes passes.
  EXPECT_EQ(fetch(request_text("POST", "/echo", std::string(1024, 'a'))).result_int(), 200);

  // The client writes all 300000 bytes before it reads, so this also needs the server to let that
  // write finish and the early 413 to arrive intact.
  const auto declared = fetch(request_text("POST", "/echo", std::string(300000, 'a')));
  EXPECT_EQ(declared.result_int(), 413);
  EXPECT_EQ(declared.body(), options.body_limit_text);
  EXPECT_FALSE(declared.keep_alive());

  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 200 is 512 bytes, and three chunks make 1536, over the limit of
  // 1024. No length is declared, so the excess shows only while the body is being read.
  for (int i = 0; i < 3; ++i) chunked += "200\r\n" + std::string(512, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(fetch(chunked).result_int(), 413);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start(echo_router());
  const auto [first, second, closed] =
      rt_.block_on([](std::uint16_t port) -> asio::awaitable<std::tuple<Reply, Reply, bool>> {
        auto c = co_await RawConnection::open(port);
        co_await c->send(request_text("GET", "/health"));
        auto a = co_await c->read_response();
        // The close header makes this the last request on the connection, so the server is then
        // expected to hang up.
        co_await c->send(request_text("POST", "/echo", "two", "Connection: close\r\n"));
        auto b = co_await c->read_response();
        const bool closed = co_await c->closed_by_server();
        co_return std::tuple{std::move(a), std::move(b), closed};
      }(port_));
  ASSERT_EQ(first.result_int(), 200);
  ASSERT_EQ(second.result_int(), 200);
  EXPECT_TRUE(first.keep_alive());
  EXPECT_FALSE(second.keep_alive());
  // The same client port in both replies proves that one connection carried both requests.
  EXPECT_EQ(nlohmann::json::parse(first.body())["remote_port"],
            nlohmann::json::parse(second.body())["remote_port"]);
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, ErrorsOfTheRequestAndOfTheHandler) {
  Router router = echo_router();
  router.get("/throw", [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("handler bug");
    // Not reached, but the co_return makes this lambda a coroutine, so the exception is thrown
    // when the handler is awaited, not when it is called.
    co_return Response::empty(200);
  });
  ServerOptions options;
  options.header_limit = 2048;
  start(std::move(router), {}, options);

  // Capture has to begin before the request, and the server must have written the message by the
  // time the 500 has been read.
  testing::internal::CaptureStderr();
  EXPECT_EQ(fetch(request_text("GET", "/throw")).result_int(), 500);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("handler bug"), std::string::npos);
  EXPECT_EQ(fetch("GARBAGE\r\n\r\n").result_int(), 400);
  EXPECT_EQ(
      fetch(request_text("GET", "/health", "", "X-Big: " + std::string(4096, 'x') + "\r\n")).result_int(),
      431);
}

TEST_F(ServerTest, HeadsThatHttp11RefusesAreRefusedBeforeTheHandler) {
  start(echo_router());
  // A chunked body: one chunk of five bytes, then the zero-size chunk that ends it.
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string raw;
    unsigned status;
  };
  // HTTP/1.1 requires a Host header and 1.0 does not, but two of them are refused in either
  // version. A coding besides chunked gives 501, whether it is listed in one header line or split
  // over two, and the coding's name is matched without regard to case.
  const std::vector<Case> cases = {
      {"GET /health HTTP/1.1\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /health HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /health HTTP/1.0\r\n\r\n", 200},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + body, 501},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           body,
       501},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n" + body, 200},
  };
  for (const auto& c : cases) {
    const Reply reply = fetch(c.raw);
    EXPECT_EQ(reply.result_int(), c.status) << c.raw;
    if (c.status == 200 && c.raw.starts_with("POST")) {
      EXPECT_EQ(nlohmann::json::parse(reply.body())["body"], "hello");
    }
    // A refusal must also end the connection, or the unread body could be taken for the next
    // request.
    if (c.status != 200) {
      EXPECT_FALSE(reply.keep_alive()) << c.raw;
    }
  }
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimReply) {
  start(echo_router());
  const auto [interim,
              reply] = rt_.block_on([](std::uint16_t port) -> asio::awaitable<std::pair<Reply, Reply>> {
    auto c = co_await RawConnection::open(port);
    // Only the head goes out; the body is held back until the interim reply has come. A 100 reply
    // has no body, so the parser finishes at the end of its head and the next read gets the real
    // reply. Without the interim reply, the first read would run into the deadline.
    co_await c->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    auto go_on = co_await c->read_response();
    co_await c->send("hello");
    auto final_reply = co_await c->read_response();
    co_return std::pair{std::move(go_on), std::move(final_reply)};
  }(port_));
  EXPECT_EQ(interim.result_int(), 100);
  EXPECT_EQ(nlohmann::json::parse(reply.body())["body"], "hello");
}

Router streaming_router() {
  Router router;
  router.get("/stream", [](Request&) -> asio::awaitable<Response> {
    co_return Response::streamed(200, kNdjson, [](StreamWriter& w) -> asio::awaitable<void> {
      // The empty piece is a trap: in chunked coding a chunk of size zero ends the body, so
      // writing it through would lose the second and third lines.
      for (const char* piece : {"{\"n\":1}\n", "", "{\"n\":2}\n", "{\"n\":3}\n"}) {
        // A false result tells the producer to stop, as further pieces would have nowhere to go.
        const bool written = co_await w.write(piece);
        if (!written) co_return;
      }
    });
  });
  router.get("/cut", [](Request&) -> asio::awaitable<Response> {
    co_return Response::streamed(200, kEventStream, [](StreamWriter& w) -> asio::awaitable<void> {
      co_await w.write("data: one\n\n");
      // Aborting after the first event leaves out the normal end of the body, so the client can
      // tell a cut stream from a complete one.
      w.abort();
    });
  });
  router.get("/drop", [](Request&) -> asio::awaitable<Response> { co_return Response::dropped(); });
  return router;
}

TEST_F(ServerTest, StreamedBodiesAreChunkedOrEndWithTheConnection) {
  start(streaming_router());
  const auto chunked = fetch(request_text("GET", "/stream"));
  EXPECT_EQ(chunked.result_int(), 200);
  EXPECT_TRUE(chunked.chunked());
  EXPECT_EQ(chunked[bhttp::field::content_type], "application/x-ndjson");
  EXPECT_EQ(chunked.body(), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");

  // HTTP/1.0 has no chunks: the body ends with the connection.
  const auto old = fetch("GET /stream HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(old.chunked());
  EXPECT_EQ(old.body(), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");

  // A cut stream and a dropped request leave the client with an error, not a reply.
  EXPECT_THROW(fetch(request_text("GET", "/cut")), boost::system::system_error);
  EXPECT_THROW(fetch(request_text("GET", "/drop")), boost::system::system_error);
}

TEST_F(ServerTest, StopClosesIdleConnectionsAndFinishesRunningRequests) {
  // Two signals fix the order of events: started says the handler is running, release lets it
  // finish. The handler shares ownership of both. Room for one message means try_send succeeds
  // even when nobody is waiting yet.
  auto started = std::make_shared<Signal>(rt_.executor(), 1);
  auto release = std::make_shared<Signal>(rt_.executor(), 1);
  Router router = echo_router();
  router.get("/slow", [started, release](Request&) -> asio::awaitable<Response> {
    started->try_send(boost::system::error_code{});
    // as_tuple returns an error as a value instead of throwing, so the handler goes on to its
    // reply however the wait ends.
    co_await release->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return Response::text(200, "finished");
  });
  start(std::move(router));

  auto idle = rt_.block_on(RawConnection::open(port_));
  auto busy = rt_.block_on(RawConnection::open(port_));
  // A served request puts this connection in the keep-alive state, waiting for a next request,
  // when stop() is called.
  rt_.block_on(idle->send(request_text("GET", "/health")));
  EXPECT_EQ(rt_.block_on(idle->read_response()).result_int(), 200);
  rt_.block_on(busy->send(request_text("GET", "/slow")));
  // Without this wait, stop() could run before /slow has reached its handler, and the connection
  // would not count as busy.
  rt_.block_on(
      [](Signal& s) -> asio::awaitable<void> { co_await s.async_receive(asio::use_awaitable); }(*started));

  // stop() has to return while /slow is still running, since the release is sent only afterwards
  // from this same thread.
  server_->stop();
  EXPECT_TRUE(rt_.block_on(idle->closed_by_server()));
  release->try_send(boost::system::error_code{});
  const auto reply = rt_.block_on(busy->read_response());
  EXPECT_EQ(reply.body(), "finished");
  // The running request gets its full reply, but marked as the last one on the connection.
  EXPECT_FALSE(reply.keep_alive());
  EXPECT_TRUE(rt_.block_on(busy->closed_by_server()));
  EXPECT_THROW(rt_.block_on(RawConnection::open(port_)), boost::system::system_error);
}

TEST(ServerStart, BindFailureIsAnError) {
  runtime::Runtime rt(1);
  // The first server must stay alive in its variable, so that its port is still taken when the
  // second one tries to bind it.
  auto first = Server::start(rt.executor(), *parse_socket_address("127.0.0.1:0"), Router{});
  ASSERT_TRUE(first);
  const auto again = Server::start(rt.executor(), first->local_endpoint(), Router{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Address already in use");
}

TEST(SocketAddress, ParsesIpLiteralsOnly) {
  struct Case {
    std::string text;
    std::string formatted;  // empty: refused
  };
  // Accepted text must be a numeric address and a port with nothing around them. 65536 is one
  // above the highest port, and a sign or a space is refused. IPv6 needs brackets, because ::1:80
  // is itself a valid address and would leave the port unclear.
  const std::vector<Case> cases = {
      {"127.0.0.1:11345", "127.0.0.1:11345"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:80", "[::1]:80"},
      {"localhost:80", ""},
      {" 127.0.0.1:80", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:+80", ""},
      {"::1:80", ""},
      {"[::1]", ""},
      {"127.0.0.1:80 ", ""},
      {"1.2.3:80", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_socket_address(c.text);
    if (c.formatted.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(format_socket_address(*parsed), c.formatted);
    }
  }
}

TEST(SocketAddress, LoopbackIncludesMappedIpv4) {
  for (const char* loopback : {"127.0.0.1", "127.10.0.2", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_address(loopback)) << loopback;
  }
  // The mapped form alone is not enough: the IPv4 address inside decides. Names are not resolved,
  // and an address with a port is not accepted as an address.
  for (const char* other :
       {"10.0.0.2", "::ffff:10.0.0.2", "0.0.0.0", "::", "fe80::1", "localhost", "", "127.0.0.1:80"}) {
    EXPECT_FALSE(is_loopback_address(other)) << other;
  }
}

}  // namespace
}  // namespace zurera::platform::http
