#pragma once
// X25519 Diffie-Hellman (RFC 7748) on raw 32-byte keys.
#include "platform/core/result.hpp"
#include "platform/crypto/bytes.hpp"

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

}  // namespace zurera::platform::crypto
