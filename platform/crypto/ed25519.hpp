#pragma once
// Ed25519 signatures (RFC 8032) from raw 32-byte seeds.
#include "platform/crypto/bytes.hpp"

namespace zurera::platform::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
using Ed25519Seed = FixedBytes<kEd25519SeedSize>;
using Ed25519PublicKey = FixedBytes<kEd25519PublicKeySize>;
using Ed25519Signature = FixedBytes<kEd25519SignatureSize>;

struct Ed25519KeyPair {
  Ed25519Seed seed;
  Ed25519PublicKey public_key;
};

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);

Ed25519KeyPair ed25519_key_pair(const Ed25519Seed& seed);

// A key pair from a fresh secure random seed.
Ed25519KeyPair ed25519_generate();

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message);

// False for a wrong signature, a signature that is not 64 bytes, or a public
// key that is not a valid point.
bool ed25519_verify(const Ed25519PublicKey& public_key, ByteView message, ByteView signature);

}  // namespace zurera::platform::crypto
