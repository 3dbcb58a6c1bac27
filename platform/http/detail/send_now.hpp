#pragma once
// Writes that usually need no wait. A reply or request that fits in the
// socket's send buffer is sent by one sendmsg without suspending the
// coroutine: Asio would run the same send and then post its completion,
// which costs the loop another round through the reactor.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>
#include <tuple>
#include <type_traits>

namespace zurera::platform::http::detail {

// Sends as much of `pieces` as the socket takes now, without waiting; the
// bytes sent. A failure other than "would block" goes to `ec`.
std::size_t send_now(int descriptor, std::span<const boost::asio::const_buffer> pieces,
                     boost::system::error_code& ec);

// Writes all of `pieces` (a buffer sequence of asio::const_buffer). On a plain
// TCP stream whatever the socket takes at once goes first; the rest, and
// every write on other streams, goes by Asio's write.
template <typename Stream, typename Pieces>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(Stream& stream,
                                                                                     const Pieces& pieces) {
  namespace asio = boost::asio;
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
    const std::size_t total = asio::buffer_size(pieces);
    boost::system::error_code ec;
    const std::size_t sent =
        send_now(stream.socket().native_handle(), std::span(pieces.begin(), pieces.end()), ec);
    if (ec) co_return std::tuple{ec, sent};
    if (sent == total) co_return std::tuple{ec, sent};
    auto rest = pieces;
    std::size_t skip = sent;
    for (auto& piece : rest) {
      const std::size_t drop = std::min(skip, piece.size());
      piece += drop;
      skip -= drop;
    }
    auto [error, n] = co_await asio::async_write(stream, rest, use_tuple);
    co_return std::tuple{error, sent + n};
  } else {
    auto [error, n] = co_await asio::async_write(stream, pieces, use_tuple);
    co_return std::tuple{error, n};
  }
}

}  // namespace zurera::platform::http::detail
