#include "platform/libp2p/request_response_codec.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>

namespace zurera::platform::libp2p {
namespace {
// A line is read in chunks that start small (most messages are short, and
// each chunk is zeroed as the line grows) and double up to kReadChunk.
constexpr std::size_t kFirstChunk = 4 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
}  // namespace

Task<IoResult<Bytes>> read_line_message(Stream& stream, std::size_t max_line) {
  Bytes line;
  std::size_t scanned = 0;
  std::size_t chunk = kFirstChunk;
  for (;;) {
    std::size_t at = line.size();
    // Never more than one byte past the limit: that byte is enough to refuse the line.
    const std::size_t room = max_line - at;
    line.resize(at + (room < chunk ? room + 1 : chunk));
    chunk = std::min(chunk * 2, kReadChunk);
    auto n = co_await stream.read_some(std::span(line).subspan(at));
    if (!n) {
      if (n.error() == boost::asio::error::eof) co_return io_fail(Errc::kUnexpectedEof);
      co_return io_fail(n.error());
    }
    line.resize(at + *n);
    auto end = std::find(line.begin() + static_cast<std::ptrdiff_t>(scanned), line.end(), std::uint8_t{'\n'});
    if (end != line.end()) {
      line.erase(end, line.end());
      if (line.size() > max_line) co_return io_fail(Errc::kInvalidData);
      co_return line;
    }
    scanned = line.size();
    if (scanned > max_line) co_return io_fail(Errc::kInvalidData);
  }
}

Task<IoResult<void>> write_line_message(Stream& stream, const Bytes& message) {
  static const std::uint8_t kNewline = '\n';
  boost::asio::const_buffer buffers[2] = {{message.data(), message.size()}, {&kNewline, 1}};
  if (auto r = co_await stream.write_buffers(buffers); !r) co_return r;
  co_return co_await stream.close_write();
}

RequestResponseCodec line_codec(std::size_t max_request, std::size_t max_response) {
  auto read_request = [max_request](Stream& s) { return read_line_message(s, max_request); };
  auto read_response = [max_response](Stream& s) { return read_line_message(s, max_response); };
  return {read_request, read_response, write_line_message, write_line_message};
}

}  // namespace zurera::platform::libp2p
