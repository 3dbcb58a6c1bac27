#pragma once
// Unsigned varints of the multiformats specification: 7 bits per byte, least
// significant group first, at most 9 bytes (63 bits), minimal encoding only.
#include <cstddef>
#include <cstdint>

#include "platform/libp2p/bytes.hpp"

namespace zurera::platform::libp2p {

inline constexpr std::size_t kMaxVarintBytes = 9;

// Writes `value` to `out` (room for kMaxVarintBytes + 1) and returns the length.
std::size_t encode_varint(std::uint64_t value, std::uint8_t* out);
void append_varint(Bytes& out, std::uint64_t value);

struct VarintDecode {
  enum class Status { kOk, kIncomplete, kInvalid };
  Status status = Status::kIncomplete;
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes taken when kOk
};

// Decodes the varint at the start of `in`. kIncomplete: more bytes are needed;
// kInvalid: longer than 9 bytes or not minimally encoded.
VarintDecode decode_varint(BytesView in);

}  // namespace zurera::platform::libp2p
