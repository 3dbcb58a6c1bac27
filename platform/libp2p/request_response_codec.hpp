#pragma once
// How a request-response exchange puts its two messages on a stream. The
// writer of a message closes its sending side right after it.
#include <cstddef>
#include <functional>

#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p {

struct RequestResponseCodec {
  std::function<Task<IoResult<Bytes>>(Stream&)> read_request;
  std::function<Task<IoResult<Bytes>>(Stream&)> read_response;
  std::function<Task<IoResult<void>>(Stream&, const Bytes&)> write_request;
  std::function<Task<IoResult<void>>(Stream&, const Bytes&)> write_response;
};

// Longest line the line codec reads by default.
inline constexpr std::size_t kMaxLineMessage = 16 * 1024 * 1024;

// One message per direction as one line: the bytes, then a line feed (which
// the message must not contain), then the writer closes its side. A reader
// refuses a line over its limit (Errc::kInvalidData) as soon as it has read
// one byte more than the limit, and a stream that ends before the line feed
// (Errc::kUnexpectedEof); nothing after the line feed belongs to the message.
// Requests and responses have limits of their own.
RequestResponseCodec line_codec(std::size_t max_request = kMaxLineMessage,
                                std::size_t max_response = kMaxLineMessage);

Task<IoResult<Bytes>> read_line_message(Stream& stream, std::size_t max_line);
Task<IoResult<void>> write_line_message(Stream& stream, const Bytes& message);

}  // namespace zurera::platform::libp2p
