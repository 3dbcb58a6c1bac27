#pragma once
// The byte stream every layer reads and writes: a TCP connection, a Noise
// channel over it, or one Yamux stream. All operations of one stream run on
// the executor that owns it; at most one read and one write are pending at a
// time.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <span>

#include "platform/libp2p/bytes.hpp"
#include "platform/libp2p/errors.hpp"

namespace zurera::platform::libp2p {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

class Stream {
 public:
  virtual ~Stream() = default;

  // At least one byte into `buffer` (never more than it holds), or an error:
  // boost::asio::error::eof once the remote has closed its sending side and
  // everything before has been read.
  virtual Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Every byte of every buffer, in order.
  virtual Task<IoResult<void>> write_buffers(std::span<const boost::asio::const_buffer> buffers) = 0;
  // Closes the sending side once what was written is out; reading goes on.
  virtual Task<IoResult<void>> close_write() = 0;
  // Abandons the stream in both directions at once; pending operations fail.
  virtual void reset() = 0;

  Task<IoResult<void>> write(BytesView data);
};

// Fills `buffer` completely; an end of stream before that is an error.
Task<IoResult<void>> read_exact(Stream& stream, std::span<std::uint8_t> buffer);

// A varint length and a body of that many bytes, nothing past it (the length
// is read byte by byte). Errc::kInvalidData for a malformed length,
// Errc::kFrameTooLarge for one above `limit`.
Task<IoResult<Bytes>> read_length_prefixed(Stream& stream, std::size_t limit);

}  // namespace zurera::platform::libp2p
