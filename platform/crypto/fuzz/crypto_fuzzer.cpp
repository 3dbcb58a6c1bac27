// Arbitrary bytes as hex text and as sealed messages: hex round-trips, and a
// forged message never opens.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/crypto/aead.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/hex.hpp"

using namespace zurera::platform::crypto;

// Reads the input twice: first whole as hex text and as raw bytes, then cut into key, nonce and
// sealed message. A broken property calls abort, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = from_hex(text)) {
    // Compares decoded bytes, not text: "AB" is valid input but comes back as "ab".
    if (bytes->size() * 2 != text.size() || from_hex(to_hex(*bytes)) != bytes) std::abort();
  }
  if (from_hex(to_hex(ByteView(data, size))) != Bytes(data, data + size)) std::abort();

  // With a 32-byte key and 12-byte nonce this needs 44 bytes, which also covers the public key
  // copied below.
  if (size < kAeadKeySize + kAeadNonceSize) return 0;
  AeadKey key;
  AeadNonce nonce;
  std::memcpy(key.data(), data, key.size());
  std::memcpy(nonce.data(), data + key.size(), nonce.size());
  ByteView sealed(data + key.size() + nonce.size(), size - key.size() - nonce.size());
  for (auto algorithm : {AeadAlgorithm::chacha20_poly1305, AeadAlgorithm::aes_256_gcm}) {
    if (aead_open(algorithm, key, nonce, sealed)) std::abort();  // a 2^-128 forgery
  }
  Ed25519PublicKey public_key;
  // Reuses the key bytes; either verification answer is acceptable.
  std::memcpy(public_key.data(), data, public_key.size());
  (void)ed25519_verify(public_key, sealed, sealed.first(std::min<std::size_t>(sealed.size(), 64)));
  return 0;
}
