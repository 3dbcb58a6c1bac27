#pragma once
// Yamux 1.0 framing: a 12-byte big-endian header (version, type, flags, stream
// id, length), followed by `length` payload bytes for data frames only.
#include <cstdint>
#include <optional>

#include "platform/core/result.hpp"
#include "platform/libp2p/bytes.hpp"

namespace zurera::platform::libp2p {

inline constexpr std::size_t kYamuxHeaderSize = 12;

enum class YamuxType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

namespace yamux_flag {
inline constexpr std::uint16_t kSyn = 1;
inline constexpr std::uint16_t kAck = 2;
inline constexpr std::uint16_t kFin = 4;
inline constexpr std::uint16_t kRst = 8;
}  // namespace yamux_flag

// Go-away codes.
enum class YamuxGoAway : std::uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct YamuxHeader {
  YamuxType type = YamuxType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;  // payload size, window delta, ping value or go-away code

  friend bool operator==(const YamuxHeader&, const YamuxHeader&) = default;
};

void encode_yamux_header(const YamuxHeader& header, std::uint8_t* out);
// Refuses a version other than 0 and unknown types.
Result<YamuxHeader> decode_yamux_header(const std::uint8_t* in);

// Splits incoming bytes into headers and payload pieces without copying the
// payload: a data frame gives its header, then its payload in as many pieces
// as the input arrives in.
class YamuxFrameReader {
 public:
  struct Item {
    enum class Kind { kHeader, kPayload } kind;
    YamuxHeader header;  // the frame's header (also for payload pieces)
    BytesView payload;   // kPayload: the next piece of the frame's payload
  };

  // The next item from `input`, consuming what it uses; nothing when `input`
  // ends first. An error is a frame that cannot be parsed (then the reader is
  // unusable).
  Result<std::optional<Item>> next(BytesView& input);

  // Payload bytes of the current data frame still to come.
  std::uint32_t payload_left() const { return payload_left_; }

 private:
  std::uint8_t header_bytes_[kYamuxHeaderSize];
  std::size_t header_used_ = 0;
  YamuxHeader current_;
  std::uint32_t payload_left_ = 0;
};

}  // namespace zurera::platform::libp2p
