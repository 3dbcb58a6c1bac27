#pragma once
// OpenSSL handles owned by unique_ptr, the algorithms fetched once per process,
// and the one way this library reports an OpenSSL failure that valid input
// cannot cause (allocation, a missing provider).
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>

namespace zurera::platform::crypto::detail {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Throws std::runtime_error naming the step and OpenSSL's error queue.
[[noreturn]] void throw_openssl(const char* step);

// OpenSSL calls return 1 on success.
inline void check(int rc, const char* step) {
  if (rc != 1) throw_openssl(step);
}

template <typename T>
T* check_ptr(T* p, const char* step) {
  if (p == nullptr) throw_openssl(step);
  return p;
}

// A raw 32-byte private key of an OpenSSL key type ("X25519", "ED25519"), and
// the public key that belongs to it.
Pkey raw_private_key(const char* algorithm, std::span<const std::uint8_t, 32> secret);
void raw_public_key(const char* algorithm, std::span<const std::uint8_t, 32> secret,
                    std::span<std::uint8_t, 32> out);

// Algorithms fetched from the default provider once and kept for the process
// (an implicit fetch on every init costs more than the work on small inputs).
const EVP_MD* sha256_md();
EVP_MAC* hmac_mac();
const EVP_CIPHER* chacha20_poly1305_cipher();
const EVP_CIPHER* aes_256_gcm_cipher();

}  // namespace zurera::platform::crypto::detail
