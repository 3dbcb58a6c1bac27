#pragma once
// HKDF with SHA-256 (RFC 5869), built on HMAC-SHA256. The Noise protocol's
// HKDF(ck, ikm, n) is hkdf_sha256(ikm, ck, {}, 32 * n).
#include "platform/core/result.hpp"
#include "platform/crypto/bytes.hpp"

namespace zurera::platform::crypto {

inline constexpr std::size_t kHkdfSha256MaxLength = 255 * 32;

// `length` bytes of output keying material; more than 255 * 32 bytes is an error.
Result<Bytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

}  // namespace zurera::platform::crypto
