#include "platform/http/websocket_client.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <optional>

#include "platform/http/client.hpp"
#include "platform/http/detail/connect.hpp"
#include "platform/http/url.hpp"
#include "platform/runtime/await_on.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace detail {

namespace {
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct WsEvent {
  WebSocketMessage message;
  std::optional<NetError> error;  // set: why the connection ended
};

struct WsOutgoing {
  bool close = false;  // the closing handshake instead of a message
  std::string text;
};

// What the handle and the connection's tasks share; every member is safe to
// use from any thread except final_error, which only next() touches.
struct WsShared {
  WsShared(const asio::any_io_executor& executor, const WebSocketOptions& o)
      : options(o),
        inbound(executor, o.queue_capacity),
        outbound(executor, o.queue_capacity),
        done(executor, 1) {}

  WebSocketOptions options;
  asio::experimental::concurrent_channel<void(error_code, WsEvent)> inbound;
  asio::experimental::concurrent_channel<void(error_code, WsOutgoing)> outbound;
  asio::experimental::concurrent_channel<void(error_code)> done;  // the writer has ended
  std::atomic<bool> open{true};
  std::optional<NetError> final_error;
  std::function<void()> abort;  // drops the TCP connection
};

// The connection itself, owned by its reader and writer tasks, which run on the
// stream's strand.
template <typename Stream>
class WsConnection : public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(websocket::stream<Stream> ws, std::shared_ptr<WsShared> shared,
               std::shared_ptr<asio::ssl::context> tls)
      : tls_(std::move(tls)), ws_(std::move(ws)), shared_(std::move(shared)) {}

  void start() {
    auto self = this->shared_from_this();
    shared_->abort = [weak = std::weak_ptr<WsConnection>(self)] {
      if (auto connection = weak.lock()) {
        asio::post(connection->ws_.get_executor(), [connection] {
          error_code ignored;
          beast::get_lowest_layer(connection->ws_).socket().close(ignored);
        });
      }
    };
    runtime::spawn(ws_.get_executor(), "websocket reader", read_loop(self));
    runtime::spawn(ws_.get_executor(), "websocket writer", write_loop(self));
  }

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<WsConnection> self) {
    WsShared& shared = *self->shared_;
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, kUseTuple);
      if (ec) {
        shared.open = false;
        shared.outbound.close();  // the writer has nothing left to do
        WsEvent last;
        last.error = self->describe(ec);
        co_await shared.inbound.async_send(error_code(), std::move(last), kUseTuple);
        co_return;
      }
      WsEvent event;
      event.message.text = self->ws_.got_text();
      event.message.data = beast::buffers_to_string(buffer.data());
      auto [send_error] = co_await shared.inbound.async_send(error_code(), std::move(event), kUseTuple);
      if (send_error) co_return;  // closing: nobody reads any more
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<WsConnection> self) {
    WsShared& shared = *self->shared_;
    for (;;) {
      auto [ec, item] = co_await shared.outbound.async_receive(kUseTuple);
      if (ec) break;
      if (item.close) {
        co_await self->ws_.async_close(websocket::close_code::normal, kUseTuple);
        break;
      }
      self->ws_.text(true);
      auto [write_error, n] = co_await self->ws_.async_write(asio::buffer(item.text), kUseTuple);
      if (write_error) {
        // The reader sees the same failure and reports it.
        error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        break;
      }
    }
    shared.done.try_send(error_code{});
  }

  NetError describe(const error_code& ec) const {
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      CloseFrame frame{reason.code, std::string(reason.reason.c_str())};
      std::string text = "closed: " + std::to_string(frame.code) + " " + frame.reason;
      return NetError(ErrorKind::closed, std::move(text), std::move(frame));
    }
    if (ec == beast::error::timeout) {
      // The peer stayed silent past idle_timeout: the connection is dropped.
      return NetError(ErrorKind::closed, "timeout: no data within " +
                                             std::to_string(shared_->options.idle_timeout.count()) + " ms");
    }
    return step_error(ErrorKind::read, ec);
  }

  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Stream> ws_;
  std::shared_ptr<WsShared> shared_;
};

namespace {

template <typename Stream>
asio::awaitable<NetResult<std::shared_ptr<WsShared>>> upgrade(Stream stream, const UrlParts& url,
                                                              const Headers& headers,
                                                              const WebSocketOptions& options,
                                                              std::shared_ptr<asio::ssl::context> tls) {
  const auto deadline = Deadline::after(options.handshake_timeout, "handshake");
  websocket::stream<Stream> ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{options.handshake_timeout, options.idle_timeout, true});
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  ws.read_message_max(options.max_message_size);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.host_header, url.target, kUseTuple);
  if (ec == websocket::error::upgrade_declined) {
    co_return net_fail(ErrorKind::handshake,
                       "handshake: server answered " + status_text(response.result_int()));
  }
  if (ec) co_return std::unexpected(failure_error(ErrorKind::handshake, ec, deadline));

  auto shared = std::make_shared<WsShared>(ws.get_executor(), options);
  auto connection = std::make_shared<WsConnection<Stream>>(std::move(ws), shared, std::move(tls));
  connection->start();
  co_return shared;
}

asio::awaitable<NetResult<std::shared_ptr<WsShared>>> open(std::string url, Headers headers,
                                                           WebSocketOptions options) {
  auto parts = split_url(url);
  if (!parts) co_return net_fail(ErrorKind::url, "url: " + parts.error());
  if (parts->scheme != "ws" && parts->scheme != "wss") {
    co_return net_fail(ErrorKind::url, "url: invalid URL " + redact_url_userinfo(url) + ": not ws or wss");
  }
  const auto connect = Deadline::after(options.connect_timeout, "connect");
  auto tcp = co_await open_tcp(*parts, connect, connect);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  if (!parts->secure) co_return co_await upgrade(std::move(*tcp), *parts, headers, options, nullptr);

  auto tls = make_client_tls_context(options.verify_tls, options.extra_ca_file);
  if (!tls) co_return net_fail(ErrorKind::tls, tls.error());
  beast::ssl_stream<beast::tcp_stream> stream(std::move(*tcp), **tls);
  const auto deadline = Deadline::after(options.handshake_timeout, "handshake");
  if (auto shaken = co_await tls_handshake(stream, *parts, options.verify_tls, deadline); !shaken) {
    co_return std::unexpected(std::move(shaken.error()));
  }
  co_return co_await upgrade(std::move(stream), *parts, headers, options, std::move(*tls));
}

asio::awaitable<NetResult<WebSocketMessage>> next_message(std::shared_ptr<WsShared> shared,
                                                          std::chrono::milliseconds timeout) {
  if (shared->final_error) co_return std::unexpected(*shared->final_error);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto [order, receive_error, event, timer_error] =
      co_await asio::experimental::make_parallel_group(shared->inbound.async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!receive_error) {
    if (!event.error) co_return std::move(event.message);
    shared->final_error = event.error;
    co_return std::unexpected(std::move(*event.error));
  }
  if (!timer_error) {
    co_return net_fail(ErrorKind::timeout,
                       "timeout: no message within " + std::to_string(timeout.count()) + " ms");
  }
  co_return net_fail(ErrorKind::closed, "closed: connection closed");
}

asio::awaitable<void> close_connection(std::shared_ptr<WsShared> shared) {
  const bool was_open = shared->open.exchange(false);
  shared->inbound.close();  // unread messages are dropped
  WsOutgoing goodbye;
  goodbye.close = true;
  if (was_open && shared->outbound.try_send(error_code{}, std::move(goodbye))) {
    asio::steady_timer timer(co_await asio::this_coro::executor, shared->options.close_timeout);
    co_await asio::experimental::make_parallel_group(shared->done.async_receive(asio::deferred),
                                                     timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
  shared->outbound.close();
  if (shared->abort) shared->abort();
}

}  // namespace
}  // namespace detail

WebSocket::WebSocket() = default;
WebSocket::WebSocket(std::shared_ptr<detail::WsShared> shared) : shared_(std::move(shared)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    WebSocket dropped(std::move(*this));
    shared_ = std::move(other.shared_);
  }
  return *this;
}

WebSocket::~WebSocket() {
  if (!shared_) return;
  shared_->open = false;
  shared_->inbound.close();
  shared_->outbound.close();
  if (shared_->abort) shared_->abort();
}

asio::awaitable<NetResult<WebSocket>> WebSocket::connect(std::string url, Headers headers,
                                                         WebSocketOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  // The connection's tasks run on a strand of their own (Beast streams are not
  // safe to drive from several threads at once).
  auto shared = co_await runtime::await_on(
      asio::make_strand(executor), detail::open(std::move(url), std::move(headers), std::move(options)));
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  co_return WebSocket(std::move(*shared));
}

asio::awaitable<NetResult<WebSocket>> WebSocket::connect(std::string url, Headers headers) {
  return connect(std::move(url), std::move(headers), WebSocketOptions());
}

asio::awaitable<NetResult<WebSocket>> WebSocket::connect(std::string url) {
  return connect(std::move(url), Headers(), WebSocketOptions());
}

asio::awaitable<NetResult<void>> WebSocket::send_text(std::string text) {
  if (!shared_ || !shared_->open) co_return net_fail(ErrorKind::closed, "write: connection closed");
  detail::WsOutgoing item;
  item.text = std::move(text);
  if (!shared_->outbound.try_send(error_code{}, std::move(item))) {
    if (shared_->outbound.is_open()) co_return net_fail(ErrorKind::write, "write: send queue full");
    co_return net_fail(ErrorKind::closed, "write: connection closed");
  }
  co_return NetResult<void>{};
}

asio::awaitable<NetResult<WebSocketMessage>> WebSocket::next(std::chrono::milliseconds timeout) {
  if (!shared_) {
    return []() -> asio::awaitable<NetResult<WebSocketMessage>> {
      co_return net_fail(ErrorKind::closed, "closed: not connected");
    }();
  }
  return detail::next_message(shared_, timeout);
}

asio::awaitable<void> WebSocket::close() {
  if (!shared_) return []() -> asio::awaitable<void> { co_return; }();
  return detail::close_connection(shared_);
}

bool WebSocket::is_open() const {
  return shared_ && shared_->open;
}

}  // namespace zurera::platform::http
