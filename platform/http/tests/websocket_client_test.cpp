/*
 * Runs the WebSocket client against real servers on the loopback interface. start_echo opens a
 * listening socket and spawns accept_loop, which spawns one echo_session per connection, over TLS
 * when it was given a context. The tests drive client coroutines through block_on, and the longer
 * exchanges record each step as a string, so the assertions run on the test's own thread after the
 * exchange is over. TearDown closes acceptor_, so a test has to call start_echo even when it
 * connects elsewhere.
 */
#include "platform/http/websocket_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/core/test_support/temp_dir.hpp"
#include "platform/http/address.hpp"
#include "platform/http/server.hpp"
#include "platform/http/tests/test_certificates.hpp"
#include "platform/http/tls.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr auto kWait = 10s;  // bound on a wait that should end at once

// An echo server: greets with the X-Token header it saw, echoes every message,
// closes with 4000 "bye" on "close-me", drops the TCP connection on "drop" and
// stops reading (no pong, no close) for two seconds on "go-silent".
template <typename Stream>
asio::awaitable<void> echo_session(Stream stream) {
  // The upgrade request is read by hand, since the greeting needs one of its headers; async_accept
  // then answers that same request instead of reading another.
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> upgrade;
  beast::get_lowest_layer(stream).expires_after(kWait);
  co_await bhttp::async_read(stream, buffer, upgrade, asio::use_awaitable);
  // The limit covers only the wait for the upgrade request. Left in place, it would later cut off
  // a WebSocket session that is still in use.
  beast::get_lowest_layer(stream).expires_never();
  websocket::stream<Stream> ws(std::move(stream));
  co_await ws.async_accept(upgrade, asio::use_awaitable);
  const std::string greeting = "hello " + std::string(upgrade["X-Token"]);
  co_await ws.async_write(asio::buffer(greeting), asio::use_awaitable);
  for (;;) {
    beast::flat_buffer message;
    // as_tuple turns the end of the connection into an error code, so a client that closes or
    // vanishes ends the session quietly instead of by exception.
    auto [ec, n] = co_await ws.async_read(message, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::string text = beast::buffers_to_string(message.data());
    if (text == "close-me") {
      // Codes 4000 to 4999 are left to applications, so 4000 cannot be mistaken for a code the
      // library sends by itself.
      const websocket::close_reason reason(static_cast<websocket::close_code>(4000), "bye");
      co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (text == "drop") {
      // Closing the socket directly sends no close frame, so the client sees a failed read with no
      // code or reason.
      beast::get_lowest_layer(ws).socket().close();
      co_return;
    }
    if (text == "go-silent") {
      // Beast answers pings and close frames only while a read is in progress. Waiting on a timer
      // instead therefore makes the peer silent although its TCP connection stays open.
      asio::steady_timer silence(ws.get_executor(), 2s);
      co_await silence.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // Replies in the kind of frame that came in, text or binary.
    ws.text(ws.got_text());
    co_await ws.async_write(message.data(), asio::use_awaitable);
  }
}

// Both pointers are taken by value, so the coroutine itself keeps the acceptor and the TLS context
// alive. It runs until an accept fails, which is what closing the acceptor in TearDown brings
// about.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<asio::ssl::context> tls) {
  for (;;) {
    // Each socket gets a strand of its own: handlers of one connection never overlap, while
    // separate connections can run in parallel.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(acceptor->get_executor()),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto executor = socket.get_executor();
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
      // The stream is passed as a parameter, not captured. Parameters live in the coroutine frame,
      // whereas the lambda object is gone at the end of this statement, before the session has
      // finished.
      runtime::spawn(
          executor, "wss echo", [](beast::ssl_stream<beast::tcp_stream> s) -> asio::awaitable<void> {
            co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            co_await echo_session(std::move(s));
          }(std::move(stream)));
    } else {
      runtime::spawn(executor, "ws echo", echo_session(beast::tcp_stream(std::move(socket))));
    }
  }
}

class WebSocketTest : public testing::Test {
 protected:
  std::string start_echo(std::shared_ptr<asio::ssl::context> tls = nullptr) {
    acceptor_ = std::make_shared<tcp::acceptor>(asio::make_strand(rt_.executor()),
                                                *parse_socket_address("127.0.0.1:0"));
    runtime::spawn(acceptor_->get_executor(), "echo accept", accept_loop(acceptor_, std::move(tls)));
    return "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port());
  }

  // An acceptor must not be used from two threads at once, so the close is posted to the strand
  // accept_loop runs on. The lambda holds its own reference, because the fixture may drop
  // acceptor_ before the handler runs.
  void TearDown() override {
    asio::post(acceptor_->get_executor(), [a = acceptor_] { a->close(); });
  }

  // Declared before acceptor_ and so destroyed after it: the fixture's reference to the acceptor
  // goes while the runtime still exists.
  runtime::Runtime rt_{2};
  std::shared_ptr<tcp::acceptor> acceptor_;
};

// Flattens a message or an error into one string, so that a whole exchange can be compared as a
// list.
std::string text_of(const NetResult<WebSocketMessage>& m) {
  return m ? m->data : "error: " + m.error();
}

// The data, or the kind of the error after "error: ".
std::string kind_of(const NetResult<WebSocketMessage>& m) {
  if (m) return m->data;
  switch (m.error().kind) {
    case ErrorKind::timeout:
      return "error: timeout";
    case ErrorKind::closed:
      return "error: closed";
    default:
      return "error: " + std::to_string(static_cast<int>(m.error().kind));
  }
}

// Walks one connection through its normal life: greeting, echoes, a wait that times out, more
// traffic, then a close from the client's side.
TEST_F(WebSocketTest, SendsReceivesWaitsAndCloses) {
  const std::string address = start_echo();
  const auto seen = rt_.block_on([](std::string url) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    Headers headers{{"X-Token", "t0k"}};
    auto ws = co_await WebSocket::connect(url, headers);
    if (!ws) co_return std::vector<std::string>{"connect failed: " + ws.error()};
    out.push_back(text_of(co_await ws->next(kWait)));
    // Two sends before any read: both echoes must be kept and come out in the order they were
    // sent.
    co_await ws->send_text("one");
    co_await ws->send_text("two");
    out.push_back(text_of(co_await ws->next(kWait)));
    out.push_back(text_of(co_await ws->next(kWait)));
    // Nothing to read: a time-out, and the connection still works after it.
    auto nothing = co_await ws->next(30ms);
    out.push_back(text_of(nothing));
    out.push_back(kind_of(nothing));
    co_await ws->send_text("three");
    out.push_back(text_of(co_await ws->next(kWait)));
    co_await ws->close();
    out.push_back(ws->is_open() ? "open" : "not open");
    // After the client's own close, reading and writing must both return errors of kind closed.
    // Only the text tells them apart: "closed: connection closed" from next, "write: connection
    // closed" from send_text.
    auto ended = co_await ws->next(kWait);
    out.push_back(text_of(ended));
    out.push_back(kind_of(ended));
    auto late = co_await ws->send_text("late");
    out.push_back(late ? std::string("sent") : late.error().text());
    out.push_back(!late && late.error().kind == ErrorKind::closed ? "kind closed" : "kind other");
    co_return out;
  }("ws://" + address + "/lobby?x=1"));
  const std::vector<std::string> expected = {"hello t0k",
                                             "one",
                                             "two",
                                             "error: timeout: no message within 30 ms",
                                             "error: timeout",
                                             "three",
                                             "not open",
                                             "error: closed: connection closed",
                                             "error: closed",
                                             "write: connection closed",
                                             "kind closed"};
  EXPECT_EQ(seen, expected);
}

// Ends the connection from the server's side in two ways, with a close frame and by a bare
// disconnect. Both must give kind closed, and a second next must repeat the first error.
TEST_F(WebSocketTest, ReportsHowTheServerEnded) {
  const std::string address = start_echo();
  for (const auto& [command, error] : std::vector<std::pair<std::string, std::string>>{
           {"close-me", "error: closed: 4000 bye"}, {"drop", "error: read: "}}) {
    const auto seen =
        rt_.block_on([](std::string url, std::string command) -> asio::awaitable<std::vector<std::string>> {
          auto ws = co_await WebSocket::connect(url);
          if (!ws) co_return std::vector<std::string>{ws.error()};
          std::vector<std::string> out;
          // No X-Token is sent here, so the server finds an empty value and greets with "hello "
          // alone.
          out.push_back(text_of(co_await ws->next(kWait)));
          co_await ws->send_text(command);
          auto ended = co_await ws->next(kWait);
          out.push_back(text_of(ended));
          out.push_back(ws->is_open() ? "open" : "not open");
          out.push_back(text_of(co_await ws->next(kWait)));  // the same error again
          out.push_back(kind_of(ended));
          // The close details are optional. With "close-me" this adds "4000/bye" as a sixth entry;
          // with "drop" the list stays at five.
          if (!ended && ended.error().close) {
            out.push_back(std::to_string(ended.error().close->code) + "/" + ended.error().close->reason);
          }
          co_return out;
        }("ws://" + address + "/", command));
    // A failed connect returns a list holding just the error, so this stops the test before the
    // indexing below and prints that error.
    ASSERT_GE(seen.size(), 5u) << seen[0];
    EXPECT_EQ(seen[0], "hello ");
    // Only the start is compared, because the words after "read: " come from the system and can
    // differ between platforms.
    EXPECT_TRUE(seen[1].starts_with(error)) << seen[1];
    EXPECT_EQ(seen[2], "not open");
    EXPECT_EQ(seen[3], seen[1]);
    // Either way the link is gone; only a close frame says why.
    EXPECT_EQ(seen[4], "error: closed") << seen[1];
    const std::vector<std::string> frame(seen.begin() + 5, seen.end());
    EXPECT_EQ(frame,
              command == "close-me" ? std::vector<std::string>{"4000/bye"} : std::vector<std::string>{});
  }
}

// A peer silent past idle_timeout is dropped: the link is gone (kind closed),
// not a wait that may be tried again.
TEST_F(WebSocketTest, APeerSilentPastTheIdleTimeoutIsDropped) {
  const std::string address = start_echo();
  WebSocketOptions options;
  // Well below the two seconds the server stays silent and the ten seconds next may wait, so it is
  // the idle limit that ends this wait.
  options.idle_timeout = 300ms;
  const auto seen = rt_.block_on(
      [](std::string url, WebSocketOptions options) -> asio::awaitable<std::vector<std::string>> {
        Headers headers;
        auto ws = co_await WebSocket::connect(url, headers, options);
        if (!ws) co_return std::vector<std::string>{ws.error()};
        std::vector<std::string> out;
        out.push_back(text_of(co_await ws->next(kWait)));
        co_await ws->send_text("go-silent");
        auto ended = co_await ws->next(kWait);
        out.push_back(text_of(ended));
        out.push_back(kind_of(ended));
        out.push_back(ws->is_open() ? "open" : "not open");
        co_return out;
      }("ws://" + address + "/", options));
  // The text says timeout, yet the kind is closed. An ordinary time-out of next reads "no message
  // within" and leaves the connection usable; this one reads "no data within" and ends it.
  EXPECT_EQ(seen, (std::vector<std::string>{"hello ", "error: timeout: no data within 300 ms",
                                            "error: closed", "not open"}));
}

// Connects twice to the same TLS server. Only the options and headers differ, so the first attempt
// must fail because the test CA is unknown and the second succeed because extra_ca_file names it.
TEST_F(WebSocketTest, SecureConnectionChecksTheCertificate) {
  zurera::test::TempDir dir;
  // The URL below uses the numeric address, so the certificate has to carry it as an IP entry; a
  // DNS name would not match.
  const auto certs = test::make_test_certificates(dir.path(), "IP:127.0.0.1");
  auto tls = make_server_tls_context(certs.server_cert_file, certs.server_key_file);
  ASSERT_TRUE(tls) << tls.error();
  const std::string url = "wss://" + start_echo(*tls) + "/";

  const auto untrusted = rt_.block_on(WebSocket::connect(url));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("tls: ")) << untrusted.error();

  WebSocketOptions options;
  options.extra_ca_file = certs.ca_file;
  const auto greeting =
      rt_.block_on([](std::string url, WebSocketOptions options) -> asio::awaitable<std::string> {
        Headers headers{{"X-Token", "tls"}};
        auto ws = co_await WebSocket::connect(url, headers, options);
        if (!ws) co_return ws.error();
        auto hello = text_of(co_await ws->next(kWait));
        co_await ws->close();
        co_return hello;
      }(url, options));
  EXPECT_EQ(greeting, "hello tls");
}

// Covers the ways connect can fail before a WebSocket exists: an HTTP answer other than an
// upgrade, a port nobody listens on, and a scheme that is not for WebSockets.
TEST_F(WebSocketTest, RefusedConnectionsAndDeclinedUpgrades) {
  Router router;
  router.get("/plain",
             [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "not a websocket"); });
  auto server = Server::start(rt_.executor(), *parse_socket_address("127.0.0.1:0"), std::move(router));
  ASSERT_TRUE(server);
  const std::string http_address = "127.0.0.1:" + std::to_string(server->port());
  std::uint16_t closed_port = 0;
  {
    // Binding to port 0 yields a port number that was free a moment ago. The probe closes at the
    // end of this block, so connecting there is refused.
    tcp::acceptor probe(rt_.context(), *parse_socket_address("127.0.0.1:0"));
    closed_port = probe.local_endpoint().port();
  }
  // None of the cases connects to this server; it is started because TearDown uses acceptor_,
  // which start_echo sets.
  start_echo();
  struct Case {
    std::string url;
    std::string error;
    ErrorKind kind;
  };
  // The "/plain" route answers 200, which is a success in HTTP but not the 101 an upgrade needs,
  // so it counts as a handshake error just as the 404 does. The last case points at a live server,
  // so its failure comes from the URL and not from the network.
  const std::vector<Case> cases = {
      {"ws://" + http_address + "/nowhere", "handshake: server answered 404 Not Found", ErrorKind::handshake},
      {"ws://" + http_address + "/plain", "handshake: ", ErrorKind::handshake},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/", "connect: ", ErrorKind::refused},
      {"http://" + http_address + "/", "url: ", ErrorKind::url},
  };
  for (const auto& c : cases) {
    const auto ws = rt_.block_on(WebSocket::connect(c.url));
    ASSERT_FALSE(ws) << c.url;
    EXPECT_TRUE(ws.error().starts_with(c.error)) << c.url << " -> " << ws.error();
    EXPECT_EQ(ws.error().kind, c.kind) << c.url << " -> " << ws.error();
  }
}

}  // namespace
}  // namespace zurera::platform::http
