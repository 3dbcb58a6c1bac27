#include "platform/libp2p/stream.hpp"

#include <boost/asio/error.hpp>

#include "platform/libp2p/varint.hpp"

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

Task<IoResult<Bytes>> read_length_prefixed(Stream& stream, std::size_t limit) {
  std::uint8_t prefix[kMaxVarintBytes];
  for (std::size_t used = 0;;) {
    if (auto r = co_await read_exact(stream, std::span(prefix + used, 1)); !r) co_return io_fail(r.error());
    ++used;
    auto length = decode_varint(BytesView(prefix, used));
    if (length.status == VarintDecode::Status::kInvalid) co_return io_fail(Errc::kInvalidData);
    if (length.status == VarintDecode::Status::kIncomplete) continue;
    if (length.value > limit) co_return io_fail(Errc::kFrameTooLarge);
    Bytes body(length.value);
    if (auto r = co_await read_exact(stream, body); !r) co_return io_fail(r.error());
    co_return body;
  }
}

}  // namespace zurera::platform::libp2p
