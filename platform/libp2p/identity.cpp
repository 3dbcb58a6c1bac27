/*
 * Converts Ed25519 keys between their in-memory form, their protobuf encodings and peer ids. A
 * Keypair is built from a fresh or given seed, or from a stored private key, and its public key
 * leads through encode_public_key to the peer id. Decoding goes the other way and checks type and
 * length before copying any key bytes.
 */
#include "platform/libp2p/identity.hpp"

#include <algorithm>
#include <cstring>

#include "platform/libp2p/proto/keys.pb.h"

namespace zurera::platform::libp2p {

Keypair Keypair::generate() {
  return Keypair(crypto::ed25519_generate());
}

Keypair Keypair::from_seed(const crypto::Ed25519Seed& seed) {
  return Keypair(crypto::ed25519_key_pair(seed));
}

Result<Keypair> Keypair::from_protobuf(BytesView encoded) {
  pb::PrivateKey message;
  if (!message.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())))
    return fail("not a PrivateKey protobuf");
  if (message.type() != pb::Ed25519) return fail("unsupported key type " + std::to_string(message.type()));
  const std::string& data = message.data();
  // The data is 32 bytes of seed followed by 32 of public key. The exact size keeps the copy and
  // the comparison below within bounds.
  if (data.size() != crypto::kEd25519SeedSize + crypto::kEd25519PublicKeySize)
    return fail("Ed25519 private key of " + std::to_string(data.size()) + " bytes, expected 64");
  crypto::Ed25519Seed seed;
  std::copy_n(data.begin(), seed.size(), seed.begin());
  // The public half is derived anew from the seed and compared with the stored one at offset 32,
  // so a key whose halves disagree cannot yield an unexpected peer id.
  auto pair = crypto::ed25519_key_pair(seed);
  if (std::memcmp(pair.public_key.data(), data.data() + crypto::kEd25519SeedSize, pair.public_key.size()) !=
      0)
    return fail("Ed25519 public key does not match the secret key");
  return Keypair(pair);
}

Bytes Keypair::to_protobuf() const {
  pb::PrivateKey message;
  message.set_type(pb::Ed25519);
  // Seed first, then public key: from_protobuf relies on this order.
  std::string data(pair_.seed.begin(), pair_.seed.end());
  data.append(pair_.public_key.begin(), pair_.public_key.end());
  message.set_data(data);
  return libp2p::to_bytes(message.SerializeAsString());
}

Bytes Keypair::public_key_protobuf() const {
  return encode_public_key(pair_.public_key);
}

PeerId Keypair::peer_id() const {
  return peer_id_of(pair_.public_key);
}

crypto::Ed25519Signature Keypair::sign(BytesView message) const {
  return crypto::ed25519_sign(pair_.seed, message);
}

Result<crypto::Ed25519PublicKey> decode_public_key(BytesView encoded) {
  pb::PublicKey message;
  if (!message.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())))
    return fail("not a PublicKey protobuf");
  if (message.type() != pb::Ed25519) return fail("unsupported key type " + std::to_string(message.type()));
  // Must precede the copy, which reads 32 bytes whatever the message holds.
  if (message.data().size() != crypto::kEd25519PublicKeySize)
    return fail("Ed25519 public key must be 32 bytes");
  crypto::Ed25519PublicKey key;
  std::copy_n(message.data().begin(), key.size(), key.begin());
  return key;
}

// Two bytes of type field, two of tag and length and the 32-byte key make 36.
Bytes encode_public_key(const crypto::Ed25519PublicKey& key) {
  pb::PublicKey message;
  message.set_type(pb::Ed25519);
  message.set_data(std::string(key.begin(), key.end()));
  return libp2p::to_bytes(message.SerializeAsString());
}

// Equal keys give equal ids, which lets Identify::ask check a received key by comparing peer ids.
PeerId peer_id_of(const crypto::Ed25519PublicKey& key) {
  // 36 bytes always fit the identity multihash.
  return *PeerId::from_public_key_protobuf(encode_public_key(key));
}

// Empty both when the id has no key inlined and when the inlined one is not a valid Ed25519 key;
// callers cannot tell the two apart.
std::optional<crypto::Ed25519PublicKey> public_key_of(const PeerId& peer) {
  auto inlined = peer.inlined_public_key();
  if (!inlined) return std::nullopt;
  auto key = decode_public_key(*inlined);
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace zurera::platform::libp2p
