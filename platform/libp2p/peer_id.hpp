#pragma once
// Peer ids: a multihash of the peer's public-key protobuf (identity multihash
// for keys up to 42 bytes, which covers Ed25519), written in base58btc.
#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/libp2p/bytes.hpp"

namespace zurera::platform::libp2p {

inline constexpr std::uint64_t kMultihashIdentity = 0x00;
inline constexpr std::uint64_t kMultihashSha256 = 0x12;
// Public-key protobufs up to this size are inlined in the peer id.
inline constexpr std::size_t kMaxInlineKeyLength = 42;

class PeerId {
 public:
  // A multihash: identity (up to 42 bytes) or SHA-256.
  static Result<PeerId> from_bytes(BytesView multihash);
  // The base58btc text form ("12D3KooW...", "Qm...").
  static Result<PeerId> parse(std::string_view text);
  // The identity multihash of a public-key protobuf of at most 42 bytes.
  static Result<PeerId> from_public_key_protobuf(BytesView encoded_key);

  const Bytes& bytes() const { return bytes_; }
  std::string to_string() const;
  // The public-key protobuf inlined in an identity multihash, if any.
  std::optional<Bytes> inlined_public_key() const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId& a, const PeerId& b) { return a.bytes_ <=> b.bytes_; }

 private:
  explicit PeerId(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

}  // namespace zurera::platform::libp2p

template <>
struct std::hash<zurera::platform::libp2p::PeerId> {
  std::size_t operator()(const zurera::platform::libp2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(zurera::platform::libp2p::as_text(id.bytes()));
  }
};
