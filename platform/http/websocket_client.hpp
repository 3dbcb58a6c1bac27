#pragma once
// The WebSocket client over TCP or TLS (ws:// and wss://). A reader task takes
// messages off the connection as they come and queues them, so next() can wait
// with a time-out without harming the connection; one writer task sends. Beast
// answers pings; while the connection is idle we ping, and a peer that stays
// silent past idle_timeout is dropped, so no wait is unbounded.
// Errors start with the step that failed: "url", "resolve", "connect", "tls",
// "handshake", "write", "read", "timeout" or "closed"; their kind
// (net_error.hpp) says what happened.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/core/result.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/net_error.hpp"

namespace zurera::platform::http {

struct WebSocketOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);    // resolve and TCP connect
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);  // TLS and the upgrade
  std::chrono::milliseconds idle_timeout =
      std::chrono::seconds(60);  // silence before the connection is dropped
  std::chrono::milliseconds close_timeout = std::chrono::seconds(5);  // the closing handshake
  bool verify_tls = true;
  std::string extra_ca_file;  // PEM file of further trusted CAs (tests)
  std::size_t max_message_size = 16 * 1024 * 1024;
  std::size_t queue_capacity = 256;  // messages held in each direction
};

struct WebSocketMessage {
  bool text = true;  // false: binary
  std::string data;
};

namespace detail {
struct WsShared;
}

class WebSocket {
 public:
  WebSocket();
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();  // drops the connection if close() was not awaited

  // Connects and upgrades, sending the extra headers with the upgrade request.
  // (Overloads instead of default arguments: g++ 12 miscompiles an aggregate
  // default argument evaluated inside a co_await expression.)
  static boost::asio::awaitable<NetResult<WebSocket>> connect(std::string url, Headers headers,
                                                              WebSocketOptions options);
  static boost::asio::awaitable<NetResult<WebSocket>> connect(std::string url, Headers headers);
  static boost::asio::awaitable<NetResult<WebSocket>> connect(std::string url);

  // Queues a text message for the writer; fails when the connection is closing
  // or gone (closed), or when the queue is full (write).
  boost::asio::awaitable<NetResult<void>> send_text(std::string text);

  // The next message. Kind timeout, "timeout: ...", when none came within
  // timeout: the connection stays usable. Every other error means the
  // connection is gone and comes again at each later call: kind closed for
  // "closed: <code> <reason>" after the peer's close frame (held in close),
  // "closed: connection closed" after close() and "timeout: no data within
  // <n> ms" when the peer stayed silent past idle_timeout; "read: ..." (kind
  // closed, protocol or read) when the connection failed. Call from one task
  // at a time.
  boost::asio::awaitable<NetResult<WebSocketMessage>> next(std::chrono::milliseconds timeout);

  // The closing handshake, bounded by close_timeout; then the connection is gone.
  boost::asio::awaitable<void> close();

  bool is_open() const;

 private:
  explicit WebSocket(std::shared_ptr<detail::WsShared> shared);
  std::shared_ptr<detail::WsShared> shared_;
};

}  // namespace zurera::platform::http
