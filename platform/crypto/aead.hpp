#pragma once
// Authenticated encryption: ChaCha20-Poly1305 (RFC 8439) and AES-256-GCM, with
// a 32-byte key, a 12-byte nonce, optional associated data and the 16-byte
// tag appended to the ciphertext.
//
// AeadCipher is keyed once and reused for every message, so a stream of
// frames costs no allocation or key setup per frame. One object serves one
// thread at a time; use one per direction of a connection.
#include "platform/core/result.hpp"
#include "platform/crypto/bytes.hpp"

struct evp_cipher_ctx_st;

namespace zurera::platform::crypto {

enum class AeadAlgorithm { chacha20_poly1305, aes_256_gcm };

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;
using AeadKey = FixedBytes<kAeadKeySize>;
using AeadNonce = FixedBytes<kAeadNonceSize>;

class AeadCipher {
 public:
  AeadCipher(AeadAlgorithm algorithm, const AeadKey& key);
  ~AeadCipher();
  AeadCipher(AeadCipher&& other) noexcept;
  AeadCipher& operator=(AeadCipher&& other) noexcept;
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  AeadAlgorithm algorithm() const { return algorithm_; }

  // Ciphertext followed by the tag: plaintext.size() + kAeadTagSize bytes.
  Bytes seal(const AeadNonce& nonce, ByteView plaintext, ByteView associated_data = {});

  // The same into a caller's buffer of exactly plaintext.size() + kAeadTagSize
  // bytes; `out` may begin at plaintext.data() (sealing in place). A buffer of
  // another size is a programming error (std::invalid_argument).
  void seal_into(const AeadNonce& nonce, ByteView plaintext, ByteView associated_data,
                 std::span<std::uint8_t> out);

  // The plaintext of ciphertext-plus-tag; an error when the input is shorter
  // than a tag or the tag does not match (nothing of the plaintext is given).
  Result<Bytes> open(const AeadNonce& nonce, ByteView sealed, ByteView associated_data = {});

  // The same into a caller's buffer of exactly sealed.size() - kAeadTagSize
  // bytes (in place allowed). On an error the buffer is zeroed.
  Result<void> open_into(const AeadNonce& nonce, ByteView sealed, ByteView associated_data,
                         std::span<std::uint8_t> out);

 private:
  AeadAlgorithm algorithm_;
  evp_cipher_ctx_st* encrypt_;
  evp_cipher_ctx_st* decrypt_;
};

// One-shot forms for single messages (they key a fresh context each call).
Bytes aead_seal(AeadAlgorithm algorithm, const AeadKey& key, const AeadNonce& nonce, ByteView plaintext,
                ByteView associated_data = {});
Result<Bytes> aead_open(AeadAlgorithm algorithm, const AeadKey& key, const AeadNonce& nonce, ByteView sealed,
                        ByteView associated_data = {});

inline Bytes chacha20_poly1305_seal(const AeadKey& key, const AeadNonce& nonce, ByteView plaintext,
                                    ByteView associated_data = {}) {
  return aead_seal(AeadAlgorithm::chacha20_poly1305, key, nonce, plaintext, associated_data);
}
inline Result<Bytes> chacha20_poly1305_open(const AeadKey& key, const AeadNonce& nonce, ByteView sealed,
                                            ByteView associated_data = {}) {
  return aead_open(AeadAlgorithm::chacha20_poly1305, key, nonce, sealed, associated_data);
}
inline Bytes aes_256_gcm_seal(const AeadKey& key, const AeadNonce& nonce, ByteView plaintext,
                              ByteView associated_data = {}) {
  return aead_seal(AeadAlgorithm::aes_256_gcm, key, nonce, plaintext, associated_data);
}
inline Result<Bytes> aes_256_gcm_open(const AeadKey& key, const AeadNonce& nonce, ByteView sealed,
                                      ByteView associated_data = {}) {
  return aead_open(AeadAlgorithm::aes_256_gcm, key, nonce, sealed, associated_data);
}

}  // namespace zurera::platform::crypto
