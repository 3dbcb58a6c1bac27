#pragma once
// Varint-length-prefixed frames read off a stream through a buffer. A frame
// over the limit is read past and reported as skipped, so that one oversized
// frame does not cost the stream; one whose length is absurd (over the skip
// limit) ends the stream.
#include <optional>

#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p {

class FrameReader {
 public:
  FrameReader(Stream& stream, std::size_t limit, std::size_t skip_limit);

  // The next frame, or nullopt for a frame over the limit that was skipped.
  // Errc::kInvalidData for a malformed length, Errc::kFrameTooLarge for one
  // over the skip limit, the stream's error otherwise (eof at a frame boundary).
  Task<IoResult<std::optional<Bytes>>> next();

 private:
  Task<IoResult<void>> fill();

  Stream& stream_;
  std::size_t limit_;
  std::size_t skip_limit_;
  Bytes buffer_;
  std::size_t start_ = 0;
};

}  // namespace zurera::platform::libp2p
