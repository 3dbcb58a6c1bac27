#include "p2p_proxy/room_keys.hpp"

#include <algorithm>

#include "p2p_proxy/room_key_cache.hpp"
#include "platform/core/text.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/crypto/compare.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"
#include "tx_db/key_records.hpp"
#include "tx_db/room_key_memo.hpp"

namespace zurera {

namespace crypto = platform::crypto;

namespace {

SecretKey32 finish_secret(crypto::Sha256& hash) {
  auto digest = hash.finish();
  return SecretKey32::take(digest);
}

std::string token_room_id(std::string_view p2p_token) {
  return crypto::to_hex(crypto::sha256(p2p_token));
}

}  // namespace

std::optional<std::string> room_secret_for(const ClientConfig& config, std::string_view room_id) {
  for (const auto& cluster : config.clusters) {
    if (cluster.cluster_id != room_id) continue;
    const std::string part =
        cluster.cluster_password ? *cluster.cluster_password : cluster.room_secret.value_or("");
    return cluster.cluster_id + ":" + part;
  }
  for (const auto& swarm : config.swarms) {
    if (swarm.swarm_id == room_id || token_room_id(swarm.p2p_token) == room_id) return swarm.p2p_token;
  }
  return std::nullopt;
}

SecretKey32 derive_room_root(std::string_view room_secret, std::string_view room_id) {
  crypto::Sha256 hash;
  hash.update(kRoomRootLabel).update(room_secret).update(room_id);
  return finish_secret(hash);
}

RoomKeyPair derive_room_keypair(const SecretKey32& room_root) {
  crypto::Sha256 hash;
  hash.update(room_root.view()).update(kRoomStaticLabel);
  RoomKeyPair pair;
  pair.secret_key = finish_secret(hash);
  pair.public_key = crypto::x25519_public_key(pair.secret_key.bytes());
  return pair;
}

namespace {

// The stored form of a pair: the public key, then the secret one.
crypto::SecretBytes<64> key_blob(const RoomKeyPair& pair) {
  crypto::SecretBytes<64> blob;
  std::copy(pair.public_key.begin(), pair.public_key.end(), blob.bytes().begin());
  std::copy(pair.secret_key.bytes().begin(), pair.secret_key.bytes().end(), blob.bytes().begin() + 32);
  return blob;
}

}  // namespace

Result<RoomKeyPair> room_static_keypair(const TxDb& db, const std::string& room_id,
                                        const SecretKey32& room_root) {
  const auto keys = room_key_cache().keys_for_root(room_id, room_root);
  const RoomKeyPair& pair = keys->pair;
  const auto blob = key_blob(pair);
  if (db.room_keys().holds(room_id, blob.view())) return pair;
  auto stored = room_key_record_get(db, room_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const bool same = *stored && crypto::constant_time_equal(**stored, blob.view());
  if (*stored) crypto::secure_wipe(**stored);
  if (same) {
    db.room_keys().remember(room_id, blob.view());
    return pair;
  }
  if (auto put = room_key_record_put(db, room_id, blob.view()); !put)
    return std::unexpected(std::move(put.error()));
  return pair;
}

std::optional<RoomKeyPair> known_room_static_keypair(const TxDb& db, const std::string& room_id,
                                                     const SecretKey32& room_root) {
  const auto keys = room_key_cache().keys_for_root(room_id, room_root);
  if (!db.room_keys().holds(room_id, key_blob(keys->pair).view())) return std::nullopt;
  return keys->pair;
}

RoomKeyPair generate_ephemeral_keypair() {
  auto fresh = crypto::random_fixed<32>();
  RoomKeyPair pair;
  pair.secret_key = SecretKey32::take(fresh);
  pair.public_key = crypto::x25519_public_key(pair.secret_key.bytes());
  return pair;
}

SecretKey32 derive_session_key(const SecretKey32& shared_secret, std::string_view context_a,
                               std::string_view context_b) {
  crypto::Sha256 hash;
  hash.update(kSessionKeyLabel).update(shared_secret.view()).update(context_a).update(context_b);
  return finish_secret(hash);
}

Result<SecretKey32> agree_session_key(const SecretKey32& own_secret, const PublicKey32& peer_public,
                                      std::string_view context_a, std::string_view context_b) {
  return agree_session_key(crypto::X25519PrivateKey(own_secret.bytes()), peer_public, context_a, context_b);
}

Result<SecretKey32> agree_session_key(const crypto::X25519PrivateKey& own_key, const PublicKey32& peer_public,
                                      std::string_view context_a, std::string_view context_b) {
  auto shared = own_key.shared_secret(peer_public);
  if (!shared) return fail("key agreement: " + shared.error());
  const SecretKey32 secret = SecretKey32::take(*shared);
  return derive_session_key(secret, context_a, context_b);
}

std::string proxy_aad(std::string_view aad_a, std::string_view aad_b, std::string_view aad_c) {
  std::string out;
  out.reserve(kAadPrefix.size() + 4 + aad_a.size() + aad_b.size() + aad_c.size());
  out.append(kAadPrefix).append(std::to_string(kAadVersion));
  out.append("|").append(aad_a).append("|").append(aad_b).append("|").append(aad_c);
  return out;
}

std::string format_chunk_request_id(std::string_view path, std::uint32_t seq) {
  return std::string(path) + "#chunk/" + std::to_string(seq);
}

EncryptedPayload encrypt_payload(const SecretKey32& key, std::string_view aad_a, std::string_view aad_b,
                                 std::string_view aad_c, ByteView plaintext) {
  const auto nonce = crypto::random_fixed<crypto::kAeadNonceSize>();
  const std::string aad = proxy_aad(aad_a, aad_b, aad_c);
  EncryptedPayload out;
  out.nonce.assign(nonce.begin(), nonce.end());
  out.ciphertext = crypto::chacha20_poly1305_seal(key.bytes(), nonce, plaintext, as_bytes(aad));
  return out;
}

Result<Bytes> decrypt_payload(const SecretKey32& key, std::string_view aad_a, std::string_view aad_b,
                              std::string_view aad_c, ByteView nonce, ByteView ciphertext) {
  if (nonce.size() != crypto::kAeadNonceSize) return fail("invalid nonce length");
  crypto::AeadNonce fixed{};
  std::copy(nonce.begin(), nonce.end(), fixed.begin());
  const std::string aad = proxy_aad(aad_a, aad_b, aad_c);
  auto opened = crypto::chacha20_poly1305_open(key.bytes(), fixed, ciphertext, as_bytes(aad));
  if (!opened) return fail("decrypt: " + opened.error());
  return opened;
}

Result<PublicKey32> parse_provider_static_pk(std::string_view text) {
  auto bytes = crypto::from_hex(platform::core::trim_unicode(text));
  if (!bytes) return fail("invalid provider pk hex: " + bytes.error());
  if (bytes->size() != 32) return fail("provider static public key must be 32 bytes");
  PublicKey32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::optional<std::string> resolve_proxy_room_id(const ClientConfig& config,
                                                 const std::optional<std::string>& cluster_id,
                                                 const std::optional<std::string>& swarm_id) {
  if (cluster_id) return cluster_id;
  if (!swarm_id) return std::nullopt;
  for (const auto& swarm : config.swarms) {
    if (swarm.swarm_id == *swarm_id) return token_room_id(swarm.p2p_token);
  }
  return std::nullopt;
}

Result<PublicKey32> derive_room_static_key(const TxDb& db, const ClientConfig& config,
                                           const std::string& room_id) {
  const auto keys = room_key_cache().keys_for(config, room_id);
  if (!keys) return fail("missing room secret");
  auto pair = room_static_keypair(db, room_id, keys->root);
  if (!pair) return std::unexpected(std::move(pair.error()));
  return pair->public_key;
}

Result<PublicKey32> resolve_provider_static_key(const TxDb& db, const ClientConfig& config,
                                                const std::string& room_id,
                                                const std::optional<std::string>& advertised_hex) {
  if (advertised_hex) {
    if (auto parsed = parse_provider_static_pk(*advertised_hex)) return *parsed;
  }
  return derive_room_static_key(db, config, room_id);
}

}  // namespace zurera
