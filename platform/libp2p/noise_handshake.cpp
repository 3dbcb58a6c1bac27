/*
 * Runs the three-message key agreement as a state machine in which write_message and read_message
 * alternate and step_ says whose turn it is. Both sides feed the same bytes, in the same order,
 * into hash_ and the same shared secrets into chaining_key_. Each new secret replaces cipher_, and
 * hash_ goes in as associated data, so a difference in what the two sides saw makes the next
 * decryption fail. After the third message session_keys splits chaining_key_ into one key per
 * direction.
 */
#include "platform/libp2p/noise_handshake.hpp"

#include <algorithm>

#include "platform/crypto/hkdf.hpp"
#include "platform/libp2p/proto/noise.pb.h"

namespace zurera::platform::libp2p {
namespace {

constexpr std::size_t kKeySize = crypto::kX25519KeySize;

// Derives 64 bytes and cuts them in two: bytes 0 to 31 become the first key, 32 to 63 the second.
// mix_key uses them as the next chaining key and the cipher key, session_keys as the two transport
// keys.
std::pair<crypto::AeadKey, crypto::AeadKey> hkdf2(const crypto::Sha256Digest& chaining_key, BytesView ikm) {
  auto out = crypto::hkdf_sha256(ikm, chaining_key, {}, 64).value();
  std::pair<crypto::AeadKey, crypto::AeadKey> keys;
  std::copy_n(out.begin(), 32, keys.first.begin());
  std::copy_n(out.begin() + 32, 32, keys.second.begin());
  return keys;
}

}  // namespace

NoiseHandshake::NoiseHandshake(Role role, const Keypair& identity, const crypto::X25519KeyPair& static_key,
                               const crypto::X25519KeyPair& ephemeral)
    : role_(role), identity_(identity), static_(static_key), ephemeral_(ephemeral) {
  // The protocol name is exactly 32 bytes: it is the initial hash as it stands.
  static_assert(kNoiseProtocolName.size() == crypto::kSha256Size);
  std::copy(kNoiseProtocolName.begin(), kNoiseProtocolName.end(), hash_.begin());
  // Copied before the prologue is mixed in, so the chaining key stays the bare name. Hashing the
  // empty prologue still changes hash_, so that call can't be dropped.
  chaining_key_ = hash_;
  mix_hash({});  // the empty prologue
}

// Even steps belong to the initiator, odd ones to the responder. At step 1 the left side is false,
// which matches only the responder.
bool NoiseHandshake::writes_next() const {
  return (step_ % 2 == 0) == (role_ == Role::kInitiator);
}

void NoiseHandshake::mix_hash(BytesView data) {
  crypto::Sha256 hasher;
  hasher.update(hash_).update(data);
  hash_ = hasher.finish();
}

// Replacing the cipher also sets its nonce counter back to zero, which is sound only because the
// key is new.
Result<void> NoiseHandshake::mix_key(BytesView ikm) {
  auto [ck, key] = hkdf2(chaining_key_, ikm);
  chaining_key_ = ck;
  cipher_.emplace(key);
  return {};
}

Result<void> NoiseHandshake::dh_and_mix(const crypto::X25519SecretKey& secret,
                                        const crypto::X25519PublicKey& remote) {
  auto shared = crypto::x25519_shared_secret(secret, remote);
  if (!shared) return fail("noise key agreement failed: " + shared.error());
  return mix_key(*shared);
}

// Appends to `out` and leaves what is already there alone. `plaintext` must not point into `out`,
// since the resize may move its storage. Until the first key agreement there is no cipher and the
// bytes go out as they are.
Result<void> NoiseHandshake::encrypt_and_hash(BytesView plaintext, Bytes& out) {
  std::size_t at = out.size();
  if (!cipher_) {
    append(out, plaintext);
  } else {
    out.resize(at + plaintext.size() + kNoiseTagSize);
    if (auto sealed = cipher_->seal_into(plaintext, hash_, std::span(out).subspan(at)); !sealed)
      return sealed;
  }
  // Only the part just added is hashed, and only after sealing: the associated data is the hash as
  // it stood before this ciphertext.
  mix_hash(BytesView(out).subspan(at));
  return {};
}

// Mirrors encrypt_and_hash: it hashes the ciphertext, not the plaintext, and only after opening it
// against the old hash. On failure hash_ stays as it was.
Result<Bytes> NoiseHandshake::decrypt_and_hash(BytesView ciphertext) {
  Bytes plaintext;
  if (!cipher_) {
    plaintext.assign(ciphertext.begin(), ciphertext.end());
  } else {
    if (ciphertext.size() < kNoiseTagSize) return fail("noise handshake message too short");
    plaintext.resize(ciphertext.size() - kNoiseTagSize);
    if (auto opened = cipher_->open_into(ciphertext, hash_, plaintext); !opened)
      return fail("noise handshake decryption failed");
  }
  mix_hash(ciphertext);
  return plaintext;
}

// Signing the static DH key with the identity key ties the two together, so the remote can tell
// that the holder of the identity vouches for this key.
Bytes NoiseHandshake::payload() const {
  Bytes signed_data = to_bytes(kNoiseSignaturePrefix);
  append(signed_data, static_.public_key);
  auto signature = identity_.sign(signed_data);
  pb::NoiseHandshakePayload message;
  auto key = identity_.public_key_protobuf();
  message.set_identity_key(std::string(key.begin(), key.end()));
  message.set_identity_sig(std::string(signature.begin(), signature.end()));
  return to_bytes(message.SerializeAsString());
}

// Checks the signature against remote_static_, so the remote's static key must have been decrypted
// first. remote_peer_ is set only once the signature holds.
Result<void> NoiseHandshake::verify_payload(BytesView payload) {
  pb::NoiseHandshakePayload message;
  if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
    return fail("noise handshake payload is not a protobuf");
  auto key = decode_public_key(as_bytes(message.identity_key()));
  if (!key) return fail("noise identity key: " + key.error());
  Bytes signed_data = to_bytes(kNoiseSignaturePrefix);
  append(signed_data, remote_static_);
  if (!crypto::ed25519_verify(*key, signed_data, as_bytes(message.identity_sig())))
    return fail("noise identity signature does not verify");
  remote_peer_ = peer_id_of(*key);
  return {};
}

// The order of the calls is the protocol: each one changes the hash or the key that the next one
// uses, and read_message must follow the same order. On failure step_ stays put while keys and
// hash may have moved on, so the handshake can't be resumed.
Result<Bytes> NoiseHandshake::write_message() {
  if (complete() || !writes_next()) return fail("noise handshake: not our turn to write");
  Bytes out;
  if (step_ == 0) {  // -> e
    append(out, ephemeral_.public_key);
    mix_hash(ephemeral_.public_key);
    // Adds no bytes, as there is no cipher yet, but still mixes an empty payload into the hash, as
    // the reader does.
    if (auto r = encrypt_and_hash({}, out); !r) return fail(r.error());
  } else if (step_ == 1) {  // <- e, ee, s, es, payload
    append(out, ephemeral_.public_key);
    mix_hash(ephemeral_.public_key);
    if (auto r = dh_and_mix(ephemeral_.secret_key, remote_ephemeral_); !r) return fail(r.error());
    if (auto r = encrypt_and_hash(static_.public_key, out); !r) return fail(r.error());
    if (auto r = dh_and_mix(static_.secret_key, remote_ephemeral_); !r) return fail(r.error());
    if (auto r = encrypt_and_hash(payload(), out); !r) return fail(r.error());
  } else {  // -> s, se, payload
    // Still under the key that sealed the payload of the second message with nonce 0, so this
    // takes nonce 1. The responder's cipher has counted the same way.
    if (auto r = encrypt_and_hash(static_.public_key, out); !r) return fail(r.error());
    if (auto r = dh_and_mix(static_.secret_key, remote_ephemeral_); !r) return fail(r.error());
    if (auto r = encrypt_and_hash(payload(), out); !r) return fail(r.error());
  }
  ++step_;
  return out;
}

Result<void> NoiseHandshake::read_message(BytesView message) {
  if (complete() || writes_next()) return fail("noise handshake: not our turn to read");
  if (message.size() > kMaxNoiseMessage) return fail("noise handshake message too long");
  // Both helpers cut their part off the front of `message`, so what is left at the end is the
  // payload.
  auto take_key = [&](crypto::X25519PublicKey& key) -> Result<void> {
    if (message.size() < kKeySize) return fail("noise handshake message too short");
    std::copy_n(message.begin(), kKeySize, key.begin());
    message = message.subspan(kKeySize);
    return {};
  };
  auto take_static = [&]() -> Result<void> {
    // An encrypted static key takes 32 + 16 = 48 bytes.
    std::size_t size = kKeySize + kNoiseTagSize;
    if (message.size() < size) return fail("noise handshake message too short");
    auto key = decrypt_and_hash(message.first(size));
    if (!key) return fail(key.error());
    std::copy_n(key->begin(), kKeySize, remote_static_.begin());
    message = message.subspan(size);
    return {};
  };
  if (step_ == 0) {  // -> e (responder reads)
    if (auto r = take_key(remote_ephemeral_); !r) return r;
    mix_hash(remote_ephemeral_);
    // Whatever follows the ephemeral key is a plaintext payload here: it counts towards the hash
    // and is then dropped.
    if (auto r = decrypt_and_hash(message); !r) return fail(r.error());
  } else if (step_ == 1) {  // <- e, ee, s, es, payload (initiator reads)
    if (auto r = take_key(remote_ephemeral_); !r) return r;
    mix_hash(remote_ephemeral_);
    if (auto r = dh_and_mix(ephemeral_.secret_key, remote_ephemeral_); !r) return r;
    if (auto r = take_static(); !r) return r;
    // The writer combined its static secret with our ephemeral public key; our ephemeral secret
    // with its static public key gives the same shared secret.
    if (auto r = dh_and_mix(ephemeral_.secret_key, remote_static_); !r) return r;
    auto payload = decrypt_and_hash(message);
    if (!payload) return fail(payload.error());
    if (auto r = verify_payload(*payload); !r) return r;
  } else {  // -> s, se, payload (responder reads)
    if (auto r = take_static(); !r) return r;
    if (auto r = dh_and_mix(ephemeral_.secret_key, remote_static_); !r) return r;
    auto payload = decrypt_and_hash(message);
    if (!payload) return fail(payload.error());
    if (auto r = verify_payload(*payload); !r) return r;
  }
  ++step_;
  return {};
}

// Meaningful only once complete() is true, because each key agreement before that still changes
// chaining_key_.
NoiseSessionKeys NoiseHandshake::session_keys() const {
  auto [first, second] = hkdf2(chaining_key_, {});
  // The initiator sends with the first key, the responder with the second.
  if (role_ == Role::kInitiator) return {first, second};
  return {second, first};
}

}  // namespace zurera::platform::libp2p
