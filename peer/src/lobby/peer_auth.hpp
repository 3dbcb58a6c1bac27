#pragma once
// The peer auth key: one Ed25519 key per installation whose 32-byte seed lives
// in the transaction database, and the proofs made with it that tie a lobby
// request to the peer id it names. The signed text is "{peer id}|{unix secs}"
// (canonical lower-case hyphenated UUID, decimal seconds). The key is loaded
// from the store again for every operation; nothing is cached.
//
// All functions here block on the store: run them from a blocking job.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/json/uuid.hpp"

namespace zurera {

class TxDb;

// A seed text that does not give a key. message(): "invalid signing key: {detail}".
struct PeerAuthError {
  std::string detail;
  std::string message() const { return "invalid signing key: " + detail; }
};

struct PeerSigningKey {
  platform::crypto::Ed25519Seed seed;
  platform::crypto::Ed25519PublicKey public_key;
};

// What a registration carries in its body member "peer_auth".
struct SignedPeerProof {
  platform::json::Uuid peer_id;
  std::int64_t timestamp = 0;  // the UNIX seconds that were signed
  std::string signature;       // 128 lower-case hex digits

  bool operator==(const SignedPeerProof&) const = default;
};

// {"peer_id":..,"signature":..,"timestamp":..} (members in key order).
void to_json(nlohmann::json& out, const SignedPeerProof& proof);

// The timestamp in decimal and the signature, for callers that put the proof
// into a query (they send their own peer id beside it).
struct SignedRequest {
  std::string timestamp;
  std::string signature;
};

// "peer_id={id}&timestamp={secs}&signature={hex}", the query of a signed
// lobby request (GET /api/webrtc/ice-servers, GET /api/clusters); values
// percent-encoded.
std::string signed_request_query(std::string_view peer_id, const SignedRequest& signed_request);

// The lobby WebSocket URL with "timestamp" and "signature" appended after its
// other query members, values percent-encoded.
std::string append_signed_ws_query(std::string_view url, const SignedRequest& signed_request);

// The stored seed's row, creating it on first use. A fresh seed is stored
// with create-if-absent inside one write transaction, so two first uses that
// race both end up with the one seed that was stored.
Result<PeerSigningKey> load_or_create_peer_auth_key(const TxDb& db);

// The public key as 64 lower-case hex digits.
Result<std::string> peer_auth_public_key_hex(const TxDb& db);

// A proof for the peer id (any UUID text form, no surrounding blanks) and the
// current time. A peer id that is not a UUID fails before the store is touched.
Result<SignedPeerProof> sign_peer_proof(const TxDb& db, std::string_view peer_id);

// sign_peer_proof as a (timestamp text, signature) pair.
Result<SignedRequest> sign_lobby_request(const TxDb& db, std::string_view peer_id);

// Seed text (trimmed; hex digits of either case; exactly 32 bytes) to key.
std::expected<PeerSigningKey, PeerAuthError> signing_key_from_hex_seed(std::string_view seed_text);

// "{peer_id}|{timestamp}", the bytes that are signed.
std::string peer_proof_text(const platform::json::Uuid& peer_id, std::int64_t timestamp);

// Signs peer_proof_text(peer_id, timestamp).
SignedPeerProof sign_pipe_joined_hex(const PeerSigningKey& key, const platform::json::Uuid& peer_id,
                                     std::int64_t timestamp);

}  // namespace zurera
