#include "platform/libp2p/frame_reader.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>

#include "platform/libp2p/varint.hpp"

namespace zurera::platform::libp2p {

namespace {
constexpr std::size_t kFrameReadChunk = 64 * 1024;
}

FrameReader::FrameReader(Stream& stream, std::size_t limit, std::size_t skip_limit)
    : stream_(stream), limit_(limit), skip_limit_(std::max(limit, skip_limit)) {}

Task<IoResult<void>> FrameReader::fill() {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > kFrameReadChunk) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  std::size_t used = buffer_.size();
  buffer_.resize(used + kFrameReadChunk);
  auto n = co_await stream_.read_some(std::span(buffer_).subspan(used));
  buffer_.resize(used + (n ? *n : 0));
  if (!n) co_return io_fail(n.error());
  co_return IoResult<void>{};
}

Task<IoResult<std::optional<Bytes>>> FrameReader::next() {
  for (;;) {
    auto length = decode_varint(BytesView(buffer_).subspan(start_));
    if (length.status == VarintDecode::Status::kInvalid) co_return io_fail(Errc::kInvalidData);
    if (length.status == VarintDecode::Status::kIncomplete) {
      bool mid_frame = start_ < buffer_.size();
      auto filled = co_await fill();
      if (!filled) {
        if (mid_frame && filled.error() == boost::asio::error::eof) co_return io_fail(Errc::kUnexpectedEof);
        co_return io_fail(filled.error());
      }
      continue;
    }
    if (length.value > skip_limit_) co_return io_fail(Errc::kFrameTooLarge);
    std::size_t body = static_cast<std::size_t>(length.value);
    std::size_t at = start_ + length.length;
    if (length.value > limit_) {
      // Read past it without keeping it.
      std::size_t left = body;
      std::size_t here = std::min(left, buffer_.size() - at);
      left -= here;
      start_ = at + here;
      while (left > 0) {
        buffer_.clear();
        start_ = 0;
        auto filled = co_await fill();
        if (!filled)
          co_return io_fail(filled.error() == boost::asio::error::eof ? make_error_code(Errc::kUnexpectedEof)
                                                                      : filled.error());
        here = std::min(left, buffer_.size());
        left -= here;
        start_ = here;
      }
      co_return std::optional<Bytes>{};
    }
    while (buffer_.size() - at < body) {
      std::size_t offset = at - start_;
      auto filled = co_await fill();
      at = start_ + offset;
      if (!filled)
        co_return io_fail(filled.error() == boost::asio::error::eof ? make_error_code(Errc::kUnexpectedEof)
                                                                    : filled.error());
    }
    Bytes frame(buffer_.begin() + static_cast<std::ptrdiff_t>(at),
                buffer_.begin() + static_cast<std::ptrdiff_t>(at + body));
    start_ = at + body;
    co_return std::optional<Bytes>(std::move(frame));
  }
}

}  // namespace zurera::platform::libp2p
