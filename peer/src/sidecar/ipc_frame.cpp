#include "sidecar/ipc_frame.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <limits>
#include <string>

#include "platform/asio/use_tuple.hpp"

namespace zurera {

namespace asio = boost::asio;

namespace {

std::string read_failure(const boost::system::error_code& ec) {
  return ec == asio::error::eof ? std::string(kIpcEarlyEofText) : ec.message();
}

}  // namespace

asio::awaitable<Result<void>> write_ipc_frame(IpcSocket& socket, const StreamMessage& message) {
  const std::string body = stream_message_to_json(message);
  if (body.size() > std::numeric_limits<std::uint32_t>::max())
    co_return fail(std::string(kIpcFrameTooLargeText));
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<unsigned char, 4> prefix{
      static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(prefix), asio::buffer(body)};
  auto [ec, written] = co_await asio::async_write(socket, buffers, kUseTuple);
  if (ec) co_return fail(ec.message());
  co_return Result<void>();
}

asio::awaitable<Result<StreamMessage>> read_ipc_frame(IpcSocket& socket) {
  std::array<unsigned char, 4> prefix{};
  auto [prefix_ec, prefix_read] = co_await asio::async_read(socket, asio::buffer(prefix), kUseTuple);
  if (prefix_ec) co_return fail(read_failure(prefix_ec));
  const std::uint32_t length =
      static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
      static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
  if (length > kIpcFrameLimit) co_return fail(std::string(kIpcFrameTooLargeText));
  std::string body(length, '\0');
  auto [body_ec, body_read] = co_await asio::async_read(socket, asio::buffer(body), kUseTuple);
  if (body_ec) co_return fail(read_failure(body_ec));
  co_return deserialize_stream_message(body);
}

}  // namespace zurera
