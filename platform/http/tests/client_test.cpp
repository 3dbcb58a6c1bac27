#include "platform/http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/core/test_support/temp_dir.hpp"
#include "platform/http/address.hpp"
#include "platform/http/server.hpp"
#include "platform/http/tests/test_certificates.hpp"
#include "platform/http/tls.hpp"
#include "platform/http/url.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

asio::awaitable<void> wait_for(std::shared_ptr<Signal> signal) {
  co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
}

constexpr int kDripLines = 8;

std::string drip_body() {
  std::string body;
  for (int i = 0; i < kDripLines; ++i) body += "line " + std::to_string(i) + "\n";
  return body;
}

Client make_client(ClientOptions options = {}) {
  auto client = Client::create(std::move(options));
  if (!client) throw std::runtime_error(client.error());
  return *client;
}

class ClientTest : public testing::Test {
 protected:
  void SetUp() override { release_ = std::make_shared<Signal>(rt_.executor(), 1); }

  void start(Router router, ServerOptions options = {}) {
    auto started = Server::start(rt_.executor(), *parse_socket_address("127.0.0.1:0"), std::move(router), {},
                                 std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
  }

  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  // The routes most tests use.
  Router routes() {
    Router router;
    router.post("/json", [](Request& r) -> asio::awaitable<Response> {
      auto in = nlohmann::json::parse(r.body);
      Response res = Response::json(201, {{"got", in}, {"type", r.headers.get("content-type").value_or("")}});
      res.headers.set("X-Reply", "1");
      co_return res;
    });
    router.get("/headers", [](Request& r) -> asio::awaitable<Response> {
      nlohmann::json h = nlohmann::json::object();
      for (const auto& [k, v] : r.headers) h[k] = v;
      co_return Response::json(200, h);
    });
    router.get("/big", [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(200, std::string(5000, 'x'));
    });
    router.post("/echo", [](Request& r) -> asio::awaitable<Response> {
      co_return Response::text(200, std::move(r.body));
    });
    // Two SSE events; the second is written only after the test releases it.
    router.get("/events", [release = release_](Request&) -> asio::awaitable<Response> {
      co_return Response::streamed(200, kEventStream, [release](StreamWriter& w) -> asio::awaitable<void> {
        co_await w.write("data: first\n\n");
        co_await wait_for(release);
        co_await w.write("data: second\n\n");
      });
    });
    router.get("/cut", [](Request&) -> asio::awaitable<Response> {
      co_return Response::streamed(200, kNdjson, [](StreamWriter& w) -> asio::awaitable<void> {
        co_await w.write("{\"a\":1}\n");
        w.abort();
      });
    });
    router.get("/hang", [release = release_](Request&) -> asio::awaitable<Response> {
      co_await wait_for(release);
      co_return Response::empty(204);
    });
    router.get("/stall", [release = release_](Request&) -> asio::awaitable<Response> {
      co_return Response::streamed(200, kNdjson, [release](StreamWriter& w) -> asio::awaitable<void> {
        co_await w.write("{\"a\":1}\n");
        co_await wait_for(release);
      });
    });
    // Lines 300 ms apart for about two seconds: slow, but never silent for long.
    router.get("/drip", [](Request&) -> asio::awaitable<Response> {
      co_return Response::streamed(200, kNdjson, [](StreamWriter& w) -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; i < kDripLines; ++i) {
          if (i > 0) {
            pause.expires_after(300ms);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          const std::string line = "line " + std::to_string(i) + "\n";
          const bool written = co_await w.write(line);
          if (!written) co_return;
        }
      });
    });
    // The client's port: tells which connection a request came on.
    router.get("/who", [](Request& r) -> asio::awaitable<Response> {
      co_return Response::text(200, std::to_string(r.remote_port));
    });
    router.get("/who-then-wait", [release = release_](Request& r) -> asio::awaitable<Response> {
      const std::string port = std::to_string(r.remote_port);
      co_return Response::streamed(200, kNdjson, [release, port](StreamWriter& w) -> asio::awaitable<void> {
        co_await w.write(port);
        co_await wait_for(release);
      });
    });
    router.get("/redirect", [](Request& r) -> asio::awaitable<Response> {
      Response res = Response::empty(302);
      res.headers.set("Location", std::string(r.query_params.get("to").value_or("/headers")));
      co_return res;
    });
    router.get("/loop", [](Request&) -> asio::awaitable<Response> {
      Response res = Response::empty(307);
      res.headers.set("Location", "/loop");
      co_return res;
    });
    router.post("/see-other", [](Request&) -> asio::awaitable<Response> {
      Response res = Response::empty(303);
      res.headers.set("Location", "/headers");
      co_return res;
    });
    return router;
  }

  void TearDown() override {
    release_->try_send(boost::system::error_code{});  // let a parked handler go
  }

  runtime::Runtime rt_{2};
  std::shared_ptr<Signal> release_;
  std::optional<Server> server_;
};

TEST_F(ClientTest, JsonRequestAndWholeReply) {
  start(routes());
  const Client client = make_client();
  const auto reply = rt_.block_on(client.post_json(url("/json"), {{"model", "llama3"}, {"n", 2}}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 201);
  EXPECT_TRUE(reply->ok());
  EXPECT_EQ(reply->headers.get("x-reply"), "1");
  const auto body = reply->json();
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["got"]["model"], "llama3");
  EXPECT_EQ((*body)["type"], "application/json");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(299), "299");

  const auto missing = rt_.block_on(client.get(url("/nowhere")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->json());
}

// Bodies far larger than the sockets' send buffers: what the first send does
// not take must follow from the right byte, in both directions.
TEST_F(ClientTest, BodiesLargerThanTheSendBuffersArriveWhole) {
  ServerOptions options;
  options.body_limit = 64 * 1024 * 1024;
  start(routes(), options);
  std::string body(24 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  ClientRequest request{
      "POST", url("/echo"), {{"Content-Type", "application/octet-stream"}}, body, std::nullopt};
  const auto reply = rt_.block_on(make_client().send(std::move(request)));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  ASSERT_EQ(reply->body.size(), body.size());
  EXPECT_TRUE(reply->body == body) << "the echoed body differs from what was sent";
}

TEST_F(ClientTest, SendsHostUserAgentAndCustomHeaders) {
  start(routes());
  ClientOptions options;
  options.user_agent = "zurera-test/1";
  const auto reply = rt_.block_on(make_client(options).get(url("/headers"), {{"Authorization", "Bearer t"}}));
  ASSERT_TRUE(reply) << reply.error();
  const auto h = *reply->json();
  EXPECT_EQ(h["Host"], "127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(h["User-Agent"], "zurera-test/1");
  EXPECT_EQ(h["Authorization"], "Bearer t");
}

TEST_F(ClientTest, StreamedBodyArrivesPieceByPiece) {
  start(routes());
  const Client client = make_client();
  const auto pieces =
      rt_.block_on([](Client client, std::string u,
                      std::shared_ptr<Signal> release) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        ClientRequest request{"GET", u, {}, {}, std::nullopt};
        auto stream = co_await client.send_streamed(std::move(request));
        if (!stream) throw std::runtime_error(stream.error());
        seen.push_back(std::string(stream->headers().get("content-type").value_or("?")) + " " +
                       std::to_string(stream->status()));
        // The server cannot write the second event before we release it, so the
        // first must reach us on its own.
        auto first = co_await stream->next_chunk();
        seen.push_back(first && *first ? **first : "error");
        release->try_send(boost::system::error_code{});
        for (;;) {
          auto piece = co_await stream->next_chunk();
          if (!piece) throw std::runtime_error(piece.error());
          if (!*piece) break;
          seen.push_back(**piece);
        }
        co_return seen;
      }(client, url("/events"), release_));
  const std::vector<std::string> expected = {"text/event-stream 200", "data: first\n\n", "data: second\n\n"};
  EXPECT_EQ(pieces, expected);
}

TEST_F(ClientTest, FailuresNameTheirStep) {
  start(routes());
  ClientOptions quick;
  quick.total_timeout = 300ms;
  quick.body_limit = 1000;
  const Client client = make_client(quick);

  // A port nobody listens on.
  std::uint16_t closed_port = 0;
  {
    asio::ip::tcp::acceptor probe(rt_.context(), *parse_socket_address("127.0.0.1:0"));
    closed_port = probe.local_endpoint().port();
  }
  struct Case {
    std::string url;
    std::string error_start;
    ErrorKind kind;
    bool unanswered = false;  // connected, and no reply head came
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "connect: ", ErrorKind::refused},
      {url("/hang"), "timeout: request took longer than 300 ms", ErrorKind::timeout, true},
      {url("/stall"), "timeout: request took longer than 300 ms", ErrorKind::timeout},
      {url("/cut"), "read: ", ErrorKind::closed},
      {url("/big"), "read: reply body longer than 1000 bytes", ErrorKind::protocol},
      {"ftp://127.0.0.1/", "url: invalid URL", ErrorKind::url},
      {"not a url", "url: invalid URL", ErrorKind::url},
  };
  for (const auto& c : cases) {
    const auto reply = rt_.block_on(client.get(c.url));
    ASSERT_FALSE(reply) << c.url;
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << c.url << " -> " << reply.error();
    EXPECT_EQ(reply.error().kind, c.kind) << c.url << " -> " << reply.error();
    EXPECT_EQ(reply.error().unanswered, c.unanswered) << c.url << " -> " << reply.error();
  }
  // The URL an error shows never holds the credentials written into it.
  const auto bad_port = rt_.block_on(client.get("http://user:s3cret@127.0.0.1:99999/"));
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error(), "url: invalid URL http://***@127.0.0.1:99999/: bad port");
  // A per-request time-out replaces the client's.
  ClientRequest slow{"GET", url("/hang"), {}, {}, 100ms};
  const auto reply = rt_.block_on(client.send(slow));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "timeout: request took longer than 100 ms");
}

// The pieces of a streamed reply as they come, then "error: <text>" if it
// fails (its kind into *kind when given).
asio::awaitable<std::vector<std::string>> read_pieces(Client client, ClientRequest request,
                                                      std::optional<ErrorKind>* kind = nullptr) {
  std::vector<std::string> seen;
  auto stream = co_await client.send_streamed(std::move(request));
  if (!stream) {
    seen.push_back("error: " + stream.error());
    if (kind != nullptr) *kind = stream.error().kind;
    co_return seen;
  }
  for (;;) {
    auto piece = co_await stream->next_chunk();
    if (!piece) {
      seen.push_back("error: " + piece.error());
      if (kind != nullptr) *kind = piece.error().kind;
    }
    if (!piece || !*piece) co_return seen;
    seen.push_back(**piece);
  }
}

// The limits on silence end an exchange whose server stops sending, before
// the head or inside the body, read whole or streamed; a body that keeps
// coming is read to its end, longer than either limit; the total still bounds all.
// A request that switches them off is bounded by the total alone.
TEST_F(ClientTest, SilenceLimitsCutOnlyASilentServer) {
  start(routes());
  ClientOptions silent;
  silent.first_byte_timeout = 300ms;
  silent.idle_timeout = 300ms;
  ClientOptions live;
  live.first_byte_timeout = 1s;
  live.idle_timeout = 1s;
  ClientOptions total_first;
  total_first.total_timeout = 300ms;
  total_first.first_byte_timeout = 10s;
  total_first.idle_timeout = 10s;
  ClientOptions silent_within_total = silent;
  silent_within_total.total_timeout = 900ms;
  using Pieces = std::vector<std::string>;
  struct Case {
    const char* name;
    ClientOptions options;
    std::string path;
    bool streamed;
    Pieces outcome;  // the whole body, or the pieces as they came; then the error
    bool silence_limits = true;
  };
  const std::vector<Case> cases = {
      {"no head", silent, "/hang", false, {"error: timeout: no reply head within 300 ms"}},
      {"no head, streamed", silent, "/hang", true, {"error: timeout: no reply head within 300 ms"}},
      {"body stops", silent, "/stall", false, {"error: timeout: no body bytes for 300 ms"}},
      {"body stops, streamed",
       silent,
       "/stall",
       true,
       {"{\"a\":1}\n", "error: timeout: no body bytes for 300 ms"}},
      {"slow but live", live, "/drip", false, {drip_body()}},
      {"total first, no head",
       total_first,
       "/hang",
       false,
       {"error: timeout: request took longer than 300 ms"}},
      {"total first, body stops",
       total_first,
       "/stall",
       false,
       {"error: timeout: request took longer than 300 ms"}},
      {"limits off, no head",
       silent_within_total,
       "/hang",
       false,
       {"error: timeout: request took longer than 900 ms"},
       false},
      {"limits off, body stops, streamed",
       silent_within_total,
       "/stall",
       true,
       {"{\"a\":1}\n", "error: timeout: request took longer than 900 ms"},
       false},
  };
  for (const auto& c : cases) {
    const Client client = make_client(c.options);
    Pieces outcome;
    std::optional<ErrorKind> kind;
    ClientRequest request;
    request.url = url(c.path);
    request.silence_limits = c.silence_limits;
    if (c.streamed) {
      outcome = rt_.block_on(read_pieces(client, request, &kind));
    } else {
      const auto reply = rt_.block_on(client.send(request));
      outcome.push_back(reply ? reply->body : "error: " + reply.error());
      if (!reply) kind = reply.error().kind;
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    if (!outcome.back().starts_with("error: ")) continue;
    EXPECT_EQ(kind, ErrorKind::timeout) << c.name;
  }
}

TEST_F(ClientTest, PlainConnectionsAreKeptForTheNextRequest) {
  ServerOptions options;
  options.read_timeout = 200ms;  // the server closes a connection idle for longer
  start(routes(), options);
  const Client client = make_client();
  const auto port_of = [&](std::string_view path) {
    const auto reply = rt_.block_on(client.get(url(path)));
    if (!reply) return "error: " + reply.error();
    return reply->body;
  };

  const std::string first = port_of("/who");
  EXPECT_EQ(port_of("/who"), first) << "a reply read whole leaves its connection for the next request";
  const auto posted = rt_.block_on(client.post_json(url("/json"), {{"a", 1}}));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(port_of("/who"), first);

  // A body left unread takes its connection with it.
  const auto abandoned = rt_.block_on([](Client client, std::string u) -> asio::awaitable<std::string> {
    ClientRequest request{"GET", u, {}, {}, std::nullopt};
    auto stream = co_await client.send_streamed(std::move(request));
    if (!stream) co_return "error: " + stream.error();
    auto piece = co_await stream->next_chunk();
    co_return piece&&* piece ? **piece : "error";
  }(client, url("/who-then-wait")));
  EXPECT_EQ(abandoned, first) << "the kept connection was used";
  const std::string after_abandon = port_of("/who");
  EXPECT_NE(after_abandon, first);
  EXPECT_FALSE(after_abandon.starts_with("error")) << after_abandon;

  // A connection the server closed while it sat idle is not used again.
  std::this_thread::sleep_for(500ms);
  const std::string after_idle = port_of("/who");
  EXPECT_FALSE(after_idle.starts_with("error")) << after_idle;
  EXPECT_NE(after_idle, after_abandon);
}

// Off the runtime's loops (a thread pool of the caller's) the client keeps its
// connections in one pool that every thread takes from and puts back to:
// requests made at once from several threads are all answered, and later
// rounds go out on connections earlier ones left, whatever thread ran them.
// Under ThreadSanitizer this is the pool's check.
TEST_F(ClientTest, RequestsFromSeveralThreadsShareTheKeptConnections) {
  start(routes());
  const Client client = make_client();
  asio::thread_pool threads(4);
  constexpr int kAtOnce = 8;
  constexpr int kRounds = 6;
  std::set<std::string> ports;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<NetResult<ClientResponse>>> replies;
    for (int i = 0; i < kAtOnce; ++i)
      replies.push_back(asio::co_spawn(threads, client.get(url("/who")), asio::use_future));
    for (auto& reply : replies) {
      ASSERT_EQ(reply.wait_for(30s), std::future_status::ready) << "round " << round;
      const auto got = reply.get();
      ASSERT_TRUE(got) << "round " << round << ": " << got.error();
      ports.insert(got->body);
    }
  }
  EXPECT_LT(ports.size(), std::size_t(kAtOnce * kRounds)) << "no connection was used twice";
  threads.join();
}

// Answers the first request on each connection and keeps it open; reads the
// second, counts it and drops the connection without a word (a close, or a
// reset), as a server does that drops an idle connection just as a request
// arrives on it, or that fails while it works on the request.
struct DroppingServer {
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  bool reset = false;
  std::atomic<int> arrivals{0};

  static asio::awaitable<void> accept_all(std::shared_ptr<DroppingServer> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(socket.get_executor(), serve(self, std::move(socket)), asio::detached);
    }
  }

  // One request: its head and as many body bytes as it announces.
  static asio::awaitable<bool> read_request(asio::ip::tcp::socket& socket, std::string& in) {
    auto [ec, head] = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    std::size_t length = 0;
    if (const auto at = in.find("Content-Length: "); at != std::string::npos && at < head)
      length = std::stoul(in.substr(at + 16));
    if (in.size() < head + length) {
      auto [body_ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(in),
                                                    asio::transfer_exactly(head + length - in.size()),
                                                    asio::as_tuple(asio::use_awaitable));
      if (body_ec) co_return false;
    }
    in.erase(0, head + length);
    co_return true;
  }

  static asio::awaitable<void> serve(std::shared_ptr<DroppingServer> self, asio::ip::tcp::socket socket) {
    std::string in;
    const bool first = co_await read_request(socket, in);
    if (!first) co_return;
    ++self->arrivals;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    const bool second = co_await read_request(socket, in);
    if (!second) co_return;
    ++self->arrivals;
    boost::system::error_code ec;
    if (self->reset) socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  }
};

using Answered = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

asio::awaitable<void> send_one(Client client, std::string url, std::string method,
                               std::shared_ptr<Answered> done) {
  ClientRequest request{std::move(method), std::move(url), {}, "{\"n\":1}", std::nullopt};
  auto reply = co_await client.send(std::move(request));
  done->try_send(boost::system::error_code(), reply && reply->body == "ok");
}

// Sends `count` requests at once from one loop (whose kept connections they
// share); how many were answered.
asio::awaitable<int> send_at_once(Client client, std::string url, std::string method, int count) {
  const auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<Answered>(executor, static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    asio::co_spawn(executor, send_one(client, url, method, done), asio::detached);
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    const bool ok = co_await done->async_receive(asio::use_awaitable);
    if (ok) ++answered;
  }
  co_return answered;
}

// Eight requests at once open eight connections, which are kept; eight more
// at once take them, and the server drops each after reading its request. A
// request whose method may arrive twice (RFC 9110 §9.2.2) goes once more on a
// new connection and is answered; any other arrived once and fails: the
// server may have acted on it.
TEST(ClientKeptConnections, ARequestDroppedAfterItWentOutIsSentAgainOnlyWhenItsMethodIsIdempotent) {
  constexpr int kAtOnce = 8;
  const struct {
    std::string method;
    bool resent;
  } methods[] = {{"GET", true}, {"PUT", true}, {"POST", false}, {"PATCH", false}};
  for (const bool reset : {false, true}) {
    for (const auto& c : methods) {
      const std::string name = c.method + (reset ? " (reset)" : " (closed)");
      runtime::Runtime rt(2);
      const Client client = make_client();
      auto server = std::make_shared<DroppingServer>();
      server->reset = reset;
      server->acceptor =
          std::make_shared<asio::ip::tcp::acceptor>(rt.context(), *parse_socket_address("127.0.0.1:0"));
      const std::string url =
          "http://127.0.0.1:" + std::to_string(server->acceptor->local_endpoint().port()) + "/";
      asio::co_spawn(rt.context(), DroppingServer::accept_all(server), asio::detached);
      const auto round = [&] { return rt.block_on(send_at_once(client, url, c.method, kAtOnce)); };
      EXPECT_EQ(round(), kAtOnce) << name;
      ASSERT_EQ(server->arrivals.exchange(0), kAtOnce) << name;
      const int answered = round();
      EXPECT_EQ(server->arrivals.load(), c.resent ? 2 * kAtOnce : kAtOnce) << name;
      EXPECT_EQ(answered, c.resent ? kAtOnce : 0) << name;
    }
  }
}

TEST_F(ClientTest, RedirectsOnlyWhenAsked) {
  start(routes());
  const auto plain = rt_.block_on(make_client().get(url("/redirect")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->headers.get("location"), "/headers");

  ClientOptions follow;
  follow.follow_redirects = true;
  const Client client = make_client(follow);
  const auto followed = rt_.block_on(client.get(url("/redirect"), {{"Authorization", "Bearer t"}}));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ((*followed->json())["Authorization"], "Bearer t");

  // 303 turns a POST into a GET.
  const auto seen_other = rt_.block_on(client.post_json(url("/see-other"), {{"a", 1}}));
  ASSERT_TRUE(seen_other) << seen_other.error();
  EXPECT_EQ(seen_other->status, 200);

  // Credentials are not carried to another origin (localhost is not 127.0.0.1).
  const std::string elsewhere = "http://localhost:" + std::to_string(server_->port()) + "/headers";
  const auto crossed =
      rt_.block_on(client.get(url("/redirect?to=" + elsewhere), {{"Authorization", "Bearer t"}}));
  ASSERT_TRUE(crossed) << crossed.error();
  EXPECT_EQ(crossed->status, 200);
  EXPECT_FALSE(crossed->json()->contains("Authorization"));

  // A loop ends after max_redirects with the last redirect reply.
  follow.max_redirects = 3;
  const auto looped = rt_.block_on(make_client(follow).get(url("/loop")));
  ASSERT_TRUE(looped);
  EXPECT_EQ(looped->status, 307);
}

TEST_F(ClientTest, HttpsChecksTheCertificateUnlessTold) {
  zurera::test::TempDir dir;
  const auto certs = test::make_test_certificates(dir.path(), "IP:127.0.0.1");
  auto tls = make_server_tls_context(certs.server_cert_file, certs.server_key_file);
  ASSERT_TRUE(tls) << tls.error();
  ServerOptions options;
  options.tls = *tls;
  start(routes(), options);
  const std::string secure = url("/headers", "https");

  const auto untrusted = rt_.block_on(make_client().get(secure));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("tls: ")) << untrusted.error();

  ClientOptions trusting;
  trusting.extra_ca_file = certs.ca_file;
  const auto trusted = rt_.block_on(make_client(trusting).get(secure));
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->status, 200);

  // Trusted CA, but the certificate does not name "localhost".
  const auto wrong_name = rt_.block_on(
      make_client(trusting).get("https://localhost:" + std::to_string(server_->port()) + "/headers"));
  ASSERT_FALSE(wrong_name);
  EXPECT_TRUE(wrong_name.error().starts_with("tls: ")) << wrong_name.error();

  ClientOptions insecure;
  insecure.verify_tls = false;
  const auto unchecked = rt_.block_on(make_client(insecure).get(secure));
  ASSERT_TRUE(unchecked) << unchecked.error();
  EXPECT_EQ(unchecked->status, 200);

  // Plain HTTP to the TLS port fails at reading, not by hanging.
  ClientOptions quick;
  quick.total_timeout = 5s;
  const auto mixed = rt_.block_on(make_client(quick).get(url("/headers")));
  EXPECT_FALSE(mixed);

  trusting.extra_ca_file = (dir.path() / "missing.pem").string();
  EXPECT_FALSE(Client::create(trusting));
}

// A server that answers every request with fixed bytes, written in slices of
// a given size with a flush after each, then closes.
asio::awaitable<void> serve_raw(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::string reply,
                                std::size_t slice) {
  auto socket = co_await acceptor->async_accept(asio::use_awaitable);
  socket.set_option(asio::ip::tcp::no_delay(true));
  std::string head;
  co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
  for (std::size_t at = 0; at < reply.size(); at += slice) {
    co_await asio::async_write(socket, asio::buffer(reply.data() + at, std::min(slice, reply.size() - at)),
                               asio::use_awaitable);
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_send);
}

TEST(UrlRedaction, TheUserPartNeverShows) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pw@host:8080/v1", "http://***@host:8080/v1"},
      {"https://token@host/", "https://***@host/"},
      {"http://u:p@ss/w?rd#x@host/", "http://***@host/"},  // unescaped "@", "/", "?", "#" in the password
      {"user:pw@host", "***@host"},                        // no scheme
      {"http://host:11434", "http://host:11434"},
      {"http://host/models@latest", "http://***@latest"},  // shows less, never more
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_url_userinfo(url), shown) << url;
}

TEST(ClientParsing, SameBodyForEverySplitOfTheReply) {
  runtime::Runtime rt(2);
  const Client client = make_client();
  struct Case {
    std::string raw;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n "
       "\r\n6\r\nworld\n\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "hello world\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", "hello world"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"HTTP/1.0 200 OK\r\n\r\nuntil the end\r\n", "until the end\r\n"},
  };
  for (const auto& c : cases) {
    for (const std::size_t slice : {1, 2, 3, 7, 16, 1000}) {
      auto acceptor =
          std::make_shared<asio::ip::tcp::acceptor>(rt.context(), *parse_socket_address("127.0.0.1:0"));
      const auto port = acceptor->local_endpoint().port();
      std::promise<void> served;
      asio::co_spawn(rt.context(), serve_raw(acceptor, c.raw, slice),
                     [&](std::exception_ptr) { served.set_value(); });
      const auto reply = rt.block_on(client.get("http://127.0.0.1:" + std::to_string(port) + "/"));
      ASSERT_TRUE(reply) << reply.error() << " slice " << slice;
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, c.body) << "slice " << slice;
      served.get_future().wait();
    }
  }
}

}  // namespace
}  // namespace zurera::platform::http
