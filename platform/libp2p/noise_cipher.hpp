#pragma once
// A Noise CipherState for ChaChaPoly: one keyed ChaCha20-Poly1305 context and
// the 64-bit nonce counter (encoded as 4 zero bytes and 8 little-endian bytes).
#include <cstdint>

#include "platform/core/result.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/libp2p/bytes.hpp"

namespace zurera::platform::libp2p {

inline constexpr std::size_t kNoiseTagSize = crypto::kAeadTagSize;

class NoiseCipher {
 public:
  explicit NoiseCipher(const crypto::AeadKey& key) : cipher_(crypto::AeadAlgorithm::chacha20_poly1305, key) {}

  // `out` holds plaintext.size() + 16 bytes and may start at plaintext.data().
  Result<void> seal_into(BytesView plaintext, BytesView associated_data, std::span<std::uint8_t> out);
  // `out` holds sealed.size() - 16 bytes and may start at sealed.data().
  Result<void> open_into(BytesView sealed, BytesView associated_data, std::span<std::uint8_t> out);

 private:
  Result<crypto::AeadNonce> next_nonce();

  crypto::AeadCipher cipher_;
  std::uint64_t nonce_ = 0;
};

}  // namespace zurera::platform::libp2p
