/*
 * Converts 64-bit integers to and from 7-bit groups, where a set top bit means that another byte
 * follows.
 */
#include "platform/libp2p/varint.hpp"

namespace zurera::platform::libp2p {

std::size_t encode_varint(std::uint64_t value, std::uint8_t* out) {
  std::size_t n = 0;
  while (value >= 0x80) {
    // For 300 this writes 0xac (the low seven bits, 0x2c, plus the top bit); 300 >> 7 = 2 then
    // ends the number as 0x02.
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

void append_varint(Bytes& out, std::uint64_t value) {
  std::uint8_t buf[kMaxVarintBytes + 1];
  std::size_t n = encode_varint(value, buf);
  out.insert(out.end(), buf, buf + n);
}

VarintDecode decode_varint(BytesView in) {
  VarintDecode result;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i == kMaxVarintBytes) {
      result.status = VarintDecode::Status::kInvalid;
      return result;
    }
    std::uint8_t byte = in[i];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      // A trailing zero group means a longer form than needed.
      if (byte == 0 && i > 0) {
        result.status = VarintDecode::Status::kInvalid;
        return result;
      }
      result.status = VarintDecode::Status::kOk;
      result.value = value;
      result.length = i + 1;
      return result;
    }
  }
  // No final byte was found. Nine bytes that all ask for another can no longer become valid;
  // fewer, or none, still can.
  result.status =
      in.size() >= kMaxVarintBytes ? VarintDecode::Status::kInvalid : VarintDecode::Status::kIncomplete;
  return result;
}

}  // namespace zurera::platform::libp2p
