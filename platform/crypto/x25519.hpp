#pragma once
// X25519 Diffie-Hellman (RFC 7748) on raw 32-byte keys.
#include <memory>

#include "platform/core/result.hpp"
#include "platform/crypto/bytes.hpp"

struct evp_pkey_st;

namespace zurera::platform::crypto {

inline constexpr std::size_t kX25519KeySize = 32;
using X25519SecretKey = FixedBytes<kX25519KeySize>;
using X25519PublicKey = FixedBytes<kX25519KeySize>;
using X25519SharedSecret = FixedBytes<kX25519KeySize>;

struct X25519KeyPair {
  X25519SecretKey secret_key;
  X25519PublicKey public_key;
};

// The public key of a secret key (any 32 bytes; clamping happens inside).
X25519PublicKey x25519_public_key(const X25519SecretKey& secret_key);

X25519KeyPair x25519_key_pair(const X25519SecretKey& secret_key);

// A key pair from fresh secure random bytes.
X25519KeyPair x25519_generate();

// The shared secret of our secret key and the other side's public key. A
// public key of small order gives the all-zero secret, which is refused.
Result<X25519SharedSecret> x25519_shared_secret(const X25519SecretKey& secret_key,
                                                const X25519PublicKey& peer_public_key);

// A secret key loaded once for any number of agreements. Loading a raw secret
// key computes its public key (a base multiplication, as dear as the agreement
// itself), so a key used twice or more is kept loaded. Copies share the loaded
// key; agreeing only reads it, from any thread. The secret is wiped with the
// last copy.
class X25519PrivateKey {
 public:
  explicit X25519PrivateKey(const X25519SecretKey& secret_key);
  // A key from fresh secure random bytes.
  static X25519PrivateKey generate();

  const X25519PublicKey& public_key() const { return public_key_; }
  // As x25519_shared_secret.
  Result<X25519SharedSecret> shared_secret(const X25519PublicKey& peer_public_key) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
  X25519PublicKey public_key_{};
};

}  // namespace zurera::platform::crypto
