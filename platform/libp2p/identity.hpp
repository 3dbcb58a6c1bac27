#pragma once
// Ed25519 node identities and their protobuf encodings (peer-id specification):
// PublicKey {Type = Ed25519, Data = 32-byte key} (36 bytes), PrivateKey
// {Type = Ed25519, Data = seed ‖ public key} (68 bytes, the stored form).
#include "platform/core/result.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/libp2p/bytes.hpp"
#include "platform/libp2p/peer_id.hpp"

namespace zurera::platform::libp2p {

inline constexpr std::size_t kPublicKeyProtobufSize = 36;
inline constexpr std::size_t kPrivateKeyProtobufSize = 68;

class Keypair {
 public:
  static Keypair generate();
  static Keypair from_seed(const crypto::Ed25519Seed& seed);
  // Decodes the PrivateKey protobuf; the public half must match the seed.
  static Result<Keypair> from_protobuf(BytesView encoded);

  // The 68-byte PrivateKey protobuf.
  Bytes to_protobuf() const;
  // The 36-byte PublicKey protobuf.
  Bytes public_key_protobuf() const;
  const crypto::Ed25519PublicKey& public_key() const { return pair_.public_key; }
  const crypto::Ed25519Seed& seed() const { return pair_.seed; }
  PeerId peer_id() const;
  crypto::Ed25519Signature sign(BytesView message) const;

 private:
  explicit Keypair(crypto::Ed25519KeyPair pair) : pair_(pair) {}
  crypto::Ed25519KeyPair pair_;
};

// The Ed25519 key of a PublicKey protobuf (other key types are refused).
Result<crypto::Ed25519PublicKey> decode_public_key(BytesView encoded);
Bytes encode_public_key(const crypto::Ed25519PublicKey& key);
PeerId peer_id_of(const crypto::Ed25519PublicKey& key);
// The Ed25519 key inlined in an identity-multihash peer id.
std::optional<crypto::Ed25519PublicKey> public_key_of(const PeerId& peer);

}  // namespace zurera::platform::libp2p
