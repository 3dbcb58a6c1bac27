#include "platform/libp2p/stream.hpp"

#include <boost/asio/error.hpp>

namespace zurera::platform::libp2p {

Task<IoResult<void>> Stream::write(BytesView data) {
  boost::asio::const_buffer buffer(data.data(), data.size());
  co_return co_await write_buffers(std::span(&buffer, 1));
}

Task<IoResult<void>> read_exact(Stream& stream, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return io_fail(n.error());
    buffer = buffer.subspan(*n);
  }
  co_return IoResult<void>{};
}

}  // namespace zurera::platform::libp2p
