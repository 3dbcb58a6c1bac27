#include "platform/crypto/hkdf.hpp"

#include <algorithm>

#include "platform/crypto/hmac.hpp"

namespace zurera::platform::crypto {

Result<Bytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  if (length > kHkdfSha256MaxLength) return fail("HKDF-SHA256 output longer than 8160 bytes");
  // Extract: an absent salt is a string of HashLen zeros, which HMAC pads to
  // the same key as the empty string.
  Sha256Digest prk = hmac_sha256(salt, ikm);
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  HmacSha256 mac(prk);
  Bytes out;
  out.reserve(length);
  Sha256Digest block{};
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    if (counter > 1) mac.update(block);
    const std::uint8_t c[1] = {counter};
    block = mac.update(info).update(c).finish();
    std::size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

}  // namespace zurera::platform::crypto
