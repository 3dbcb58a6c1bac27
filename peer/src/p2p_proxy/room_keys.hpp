#pragma once
// The room key scheme: every proxied inference request between peers is
// sealed under keys that only the members of one room (a cluster or a swarm
// the peer joined) can compute. The room secret comes from the configuration;
// from it every holder derives the same room root and static X25519 pair. A
// consumer agrees a per-request session key from a fresh ephemeral pair and
// the room's static public key; the provider reaches the same key from the
// room's static secret and the ephemeral public key. Payloads are sealed with
// ChaCha20-Poly1305 under that key, bound to the request by the associated
// data. Secret keys and shared secrets are wiped when dropped; none is ever
// logged.
#include <optional>
#include <string>
#include <string_view>

#include "config/client_config.hpp"
#include "platform/core/result.hpp"
#include "platform/crypto/wipe.hpp"
#include "platform/crypto/x25519.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

// Fixed labels, the same on every peer.
inline constexpr std::string_view kRoomRootLabel = "zurera-room-root-v1";      // 19 bytes
inline constexpr std::string_view kRoomStaticLabel = "zurera-static";          // 13 bytes
inline constexpr std::string_view kSessionKeyLabel = "zurera-session-key-v1";  // 21 bytes
inline constexpr std::string_view kAadPrefix = "zurera:v";                     // 8 bytes
inline constexpr std::uint8_t kAadVersion = 1;

using SecretKey32 = platform::crypto::SecretBytes<32>;
using PublicKey32 = platform::crypto::X25519PublicKey;

struct RoomKeyPair {
  PublicKey32 public_key{};
  SecretKey32 secret_key;  // the 32 bytes it was made from (clamped inside each X25519)
};

struct EncryptedPayload {
  Bytes nonce;       // 12 bytes
  Bytes ciphertext;  // the sealed bytes, then the 16-byte tag
};

// A cluster membership whose cluster_id is the room id gives "{cluster_id}:{secret part}"
// (cluster_password when present, even empty, else room_secret, else ""); else the
// first swarm whose swarm_id is the room id or whose token's lowercase hex SHA-256
// is, gives its p2p_token. Clusters are searched first.
std::optional<std::string> room_secret_for(const ClientConfig& config, std::string_view room_id);

// SHA-256(label || secret || room id).
SecretKey32 derive_room_root(std::string_view room_secret, std::string_view room_id);
// The room's static pair from its root, without the store.
RoomKeyPair derive_room_keypair(const SecretKey32& room_root);
// The same, kept in the store under the room id (written when missing or
// different; the derived pair always wins). The pair comes from the room key
// cache (room_key_cache.hpp) after its first use, and the store is read only
// until the database is known to hold it. Blocking until then: run it on the
// store's pool.
Result<RoomKeyPair> room_static_keypair(const TxDb& db, const std::string& room_id,
                                        const SecretKey32& room_root);
// Without blocking: the pair when the database is known to hold it already
// (room_static_keypair would answer it without a store read), else none.
std::optional<RoomKeyPair> known_room_static_keypair(const TxDb& db, const std::string& room_id,
                                                     const SecretKey32& room_root);

RoomKeyPair generate_ephemeral_keypair();

// SHA-256(label || shared secret || context_a || context_b).
SecretKey32 derive_session_key(const SecretKey32& shared_secret, std::string_view context_a,
                               std::string_view context_b);
// X25519 of our secret and their public key, then the session key. A public key
// of small order (an all-zero shared secret) is refused.
Result<SecretKey32> agree_session_key(const SecretKey32& own_secret, const PublicKey32& peer_public,
                                      std::string_view context_a, std::string_view context_b);
// The same with a key already loaded (a room's static key, a request's ephemeral one).
Result<SecretKey32> agree_session_key(const platform::crypto::X25519PrivateKey& own_key,
                                      const PublicKey32& peer_public, std::string_view context_a,
                                      std::string_view context_b);

// "{prefix}1|{a}|{b}|{c}"
std::string proxy_aad(std::string_view aad_a, std::string_view aad_b, std::string_view aad_c);
// "{path}#chunk/{seq}": the context of one piece of a request or a reply.
std::string format_chunk_request_id(std::string_view path, std::uint32_t seq);

// Seals under a fresh random nonce.
EncryptedPayload encrypt_payload(const SecretKey32& key, std::string_view aad_a, std::string_view aad_b,
                                 std::string_view aad_c, ByteView plaintext);
// "invalid nonce length" for a nonce other than 12 bytes; "decrypt: {}" when
// the ciphertext is short or its tag does not verify.
Result<Bytes> decrypt_payload(const SecretKey32& key, std::string_view aad_a, std::string_view aad_b,
                              std::string_view aad_c, ByteView nonce, ByteView ciphertext);

// 64 hex digits (either case, white space around allowed): "invalid provider pk
// hex: {}" or "provider static public key must be 32 bytes".
Result<PublicKey32> parse_provider_static_pk(std::string_view text);

// A cluster id as given; else the lowercase hex SHA-256 of the token of the
// swarm membership named by swarm_id; else none.
std::optional<std::string> resolve_proxy_room_id(const ClientConfig& config,
                                                 const std::optional<std::string>& cluster_id,
                                                 const std::optional<std::string>& swarm_id);

// The room's static public key: "missing room secret" when the configuration
// has none for the room, else the store's error. Blocking (store).
Result<PublicKey32> derive_room_static_key(const TxDb& db, const ClientConfig& config,
                                           const std::string& room_id);
// An advertised key when it parses, else the room-derived one. Blocking (store).
Result<PublicKey32> resolve_provider_static_key(const TxDb& db, const ClientConfig& config,
                                                const std::string& room_id,
                                                const std::optional<std::string>& advertised_hex);

}  // namespace zurera
