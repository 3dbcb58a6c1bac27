/*
 * Turns OpenSSL failures into exceptions and hands out keys and algorithm objects to the rest of
 * the library. Errors pass through throw_openssl, which drains the thread's error queue as it
 * builds the message. The key helpers wrap raw 32-byte secrets in owning handles, while each
 * algorithm getter fetches on first use and returns the same pointer afterwards.
 */
#include "platform/crypto/detail/openssl.hpp"

#include <openssl/err.h>

#include <stdexcept>
#include <string>

namespace zurera::platform::crypto::detail {

void throw_openssl(const char* step) {
  std::string text = std::string("OpenSSL ") + step + " failed";
  // Takes the oldest queued error, usually the one nearest the root cause.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // Later entries would otherwise surface in the message of some unrelated failure.
  ERR_clear_error();
  throw std::runtime_error(text);
}

Pkey raw_private_key(const char* algorithm, std::span<const std::uint8_t, 32> secret) {
  return Pkey(
      check_ptr(EVP_PKEY_new_raw_private_key_ex(nullptr, algorithm, nullptr, secret.data(), secret.size()),
                "raw private key"));
}

void raw_public_key(const char* algorithm, std::span<const std::uint8_t, 32> secret,
                    std::span<std::uint8_t, 32> out) {
  auto key = raw_private_key(algorithm, secret);
  // In: the room in out. OpenSSL overwrites it with the length written.
  std::size_t len = out.size();
  check(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len), "raw public key");
}

const EVP_MD* sha256_md() {
  // Initialisation of a local static is thread-safe, and if the fetch throws, the next call tries
  // again. Callers borrow the pointer and must not free it.
  static const EVP_MD* md = check_ptr(EVP_MD_fetch(nullptr, "SHA256", nullptr), "fetch SHA256");
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = check_ptr(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "fetch HMAC");
  return mac;
}

const EVP_CIPHER* chacha20_poly1305_cipher() {
  static const EVP_CIPHER* cipher =
      check_ptr(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), "fetch ChaCha20-Poly1305");
  return cipher;
}

const EVP_CIPHER* aes_256_gcm_cipher() {
  static const EVP_CIPHER* cipher =
      check_ptr(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), "fetch AES-256-GCM");
  return cipher;
}

}  // namespace zurera::platform::crypto::detail
