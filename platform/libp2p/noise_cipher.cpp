/*
 * Seals and opens Noise messages under one key. Both operations draw on the same counter, so the
 * two ends must go through their messages in the same order.
 */
#include "platform/libp2p/noise_cipher.hpp"

#include <limits>

namespace zurera::platform::libp2p {

Result<crypto::AeadNonce> NoiseCipher::next_nonce() {
  // The largest nonce is reserved; a connection that got there must end.
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return fail("noise nonce exhausted");
  crypto::AeadNonce bytes{};
  // Counter 258 gives bytes[4] = 2 and bytes[5] = 1, with the rest zero.
  for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
  ++nonce_;
  return bytes;
}

Result<void> NoiseCipher::seal_into(BytesView plaintext, BytesView associated_data,
                                    std::span<std::uint8_t> out) {
  auto nonce = next_nonce();
  if (!nonce) return fail(nonce.error());
  cipher_.seal_into(*nonce, plaintext, associated_data, out);
  return {};
}

Result<void> NoiseCipher::open_into(BytesView sealed, BytesView associated_data,
                                    std::span<std::uint8_t> out) {
  auto nonce = next_nonce();
  if (!nonce) return fail(nonce.error());
  // The nonce is spent even if this fails.
  return cipher_.open_into(*nonce, sealed, associated_data, out);
}

}  // namespace zurera::platform::libp2p
