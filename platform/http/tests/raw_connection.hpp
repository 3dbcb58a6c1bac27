/*
 * Opens a connection, writes request bytes unchanged and parses replies one by one. The steps
 * share one stream and one read buffer, so bytes that arrive beyond one reply wait in the buffer
 * for the next read. Each wait first renews the stream's deadline, because an old one would still
 * be running.
 */
#pragma once
// Test helper: one TCP connection to a loopback server, driven by hand (raw
// bytes out, Beast-parsed replies in), every wait bounded.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace zurera::platform::http::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

inline constexpr auto kTestDeadline = std::chrono::seconds(20);

class RawConnection {
 public:
  static asio::awaitable<std::unique_ptr<RawConnection>> open(std::uint16_t port) {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<RawConnection> c(new RawConnection(co_await asio::this_coro::executor));
    c->stream_.expires_after(kTestDeadline);
    co_await c->stream_.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      asio::use_awaitable);
    co_return c;
  }

  asio::awaitable<void> send(std::string bytes) {
    stream_.expires_after(kTestDeadline);
    // The buffer only points at bytes; the by-value parameter keeps them alive in the coroutine
    // frame until the write ends.
    co_await asio::async_write(stream_, asio::buffer(bytes), asio::use_awaitable);
  }

  // Reads one whole reply; throws on error or time-out.
  asio::awaitable<bhttp::response<bhttp::string_body>> read_response(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    // A reply to HEAD may announce a Content-Length without sending a body; unless told to skip
    // it, the parser would wait for those bytes.
    parser.skip(head);
    parser.body_limit(64 * 1024 * 1024);
    stream_.expires_after(kTestDeadline);
    co_await bhttp::async_read(stream_, buffer_, parser, asio::use_awaitable);
    co_return parser.release();
  }

  // True when the server closes the connection (end of stream or reset).
  asio::awaitable<bool> closed_by_server() {
    stream_.expires_after(kTestDeadline);
    char byte = 0;
    // Bytes already buffered mean the server sent more than was read, so the answer is no without
    // touching the socket.
    if (buffer_.size() > 0) co_return false;
    auto [ec, n] =
        co_await stream_.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    // A time-out or a received byte both give false.
    co_return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  beast::tcp_stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }

 private:
  explicit RawConnection(asio::any_io_executor ex) : stream_(ex) {}
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// Each line in extra_headers must bring its own CRLF. An empty POST or PUT still gets
// "Content-Length: 0".
inline std::string request_text(std::string method, std::string target, std::string body = {},
                                std::string extra_headers = {}) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
  if (!body.empty() || method == "POST" || method == "PUT")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

}  // namespace zurera::platform::http::test
