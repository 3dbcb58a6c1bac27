/*
 * Builds and checks peer ids, which are held as raw multihash bytes. Text goes through
 * base58_decode into from_bytes, which applies the code and length rules, while
 * from_public_key_protobuf writes bytes that already meet them. The private constructor checks
 * nothing, so a new way to build an id has to keep those rules itself.
 */
#include "platform/libp2p/peer_id.hpp"

#include "platform/libp2p/base58.hpp"
#include "platform/libp2p/varint.hpp"

namespace zurera::platform::libp2p {

Result<PeerId> PeerId::from_bytes(BytesView multihash) {
  auto code = decode_varint(multihash);
  if (code.status != VarintDecode::Status::kOk) return fail("invalid multihash code");
  auto length = decode_varint(multihash.subspan(code.length));
  if (length.status != VarintDecode::Status::kOk) return fail("invalid multihash length");
  std::size_t header = code.length + length.length;
  // Both varints were read from inside the input, so the subtraction does not wrap. Equality
  // refuses trailing bytes as well as a cut digest: for 00 24 and 36 key bytes, 38 - 2 equals 36.
  if (multihash.size() - header != length.value) return fail("multihash length does not match its digest");
  if (code.value == kMultihashIdentity) {
    if (length.value > kMaxInlineKeyLength) return fail("identity multihash too long for a peer id");
  } else if (code.value == kMultihashSha256) {
    if (length.value != 32) return fail("SHA-256 multihash must hold 32 bytes");
  } else {
    return fail("unsupported multihash code in peer id");
  }
  return PeerId(Bytes(multihash.begin(), multihash.end()));
}

Result<PeerId> PeerId::parse(std::string_view text) {
  auto bytes = base58_decode(text);
  if (!bytes) return fail("invalid peer id: " + bytes.error());
  auto id = from_bytes(*bytes);
  if (!id) return fail("invalid peer id: " + id.error());
  return id;
}

Result<PeerId> PeerId::from_public_key_protobuf(BytesView encoded_key) {
  if (encoded_key.size() > kMaxInlineKeyLength) return fail("public key too long to inline in a peer id");
  Bytes bytes;
  append_varint(bytes, kMultihashIdentity);
  append_varint(bytes, encoded_key.size());
  append(bytes, encoded_key);
  return PeerId(std::move(bytes));
}

std::string PeerId::to_string() const {
  return base58_encode(bytes_);
}

std::optional<Bytes> PeerId::inlined_public_key() const {
  // The identity code is a single zero byte, so the length varint starts at index 1 and the key
  // follows it. SHA-256 ids start with 0x12 and give nothing, as a hash does not yield its key.
  if (bytes_.size() < 2 || bytes_[0] != kMultihashIdentity) return std::nullopt;
  auto length = decode_varint(BytesView(bytes_).subspan(1));
  return Bytes(bytes_.begin() + 1 + static_cast<std::ptrdiff_t>(length.length), bytes_.end());
}

}  // namespace zurera::platform::libp2p
