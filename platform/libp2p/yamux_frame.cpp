/*
 * Packs and unpacks 12-byte frame headers and cuts a byte stream into header and payload items.
 * The reader keeps its position between calls, so input may break off anywhere, even inside a
 * header. A caller repeats next on the same view until it returns nothing, then supplies more
 * bytes.
 */
#include "platform/libp2p/yamux_frame.hpp"

#include <algorithm>
#include <cstring>

namespace zurera::platform::libp2p {
namespace {

void put16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}
std::uint32_t get32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

}  // namespace

void encode_yamux_header(const YamuxHeader& header, std::uint8_t* out) {
  out[0] = 0;
  out[1] = static_cast<std::uint8_t>(header.type);
  put16(out + 2, header.flags);
  put32(out + 4, header.stream_id);
  put32(out + 8, header.length);
}

Result<YamuxHeader> decode_yamux_header(const std::uint8_t* in) {
  if (in[0] != 0) return fail("unsupported yamux version " + std::to_string(in[0]));
  if (in[1] > static_cast<std::uint8_t>(YamuxType::kGoAway))
    return fail("unknown yamux frame type " + std::to_string(in[1]));
  YamuxHeader header;
  header.type = static_cast<YamuxType>(in[1]);
  header.flags = get16(in + 2);
  header.stream_id = get32(in + 4);
  header.length = get32(in + 8);
  return header;
}

Result<std::optional<YamuxFrameReader::Item>> YamuxFrameReader::next(BytesView& input) {
  if (payload_left_ > 0) {
    if (input.empty()) return std::nullopt;
    std::size_t n = std::min<std::size_t>(payload_left_, input.size());
    // The piece is a view into the caller's input, so it must be used before that buffer is filled
    // again.
    Item item{Item::Kind::kPayload, current_, input.first(n)};
    input = input.subspan(n);
    payload_left_ -= static_cast<std::uint32_t>(n);
    return item;
  }
  // Collects a header across calls: with 5 bytes held, at most 7 more are taken.
  std::size_t n = std::min(kYamuxHeaderSize - header_used_, input.size());
  std::memcpy(header_bytes_ + header_used_, input.data(), n);
  header_used_ += n;
  input = input.subspan(n);
  if (header_used_ < kYamuxHeaderSize) return std::nullopt;
  header_used_ = 0;
  auto header = decode_yamux_header(header_bytes_);
  if (!header) return fail(header.error());
  current_ = *header;
  // In other frame types length is a value, not a byte count, so the next byte starts a new
  // header. An empty data frame yields no payload item either.
  if (current_.type == YamuxType::kData) payload_left_ = current_.length;
  return Item{Item::Kind::kHeader, current_, {}};
}

}  // namespace zurera::platform::libp2p
