/*
 * Keeps the peer's Ed25519 signing seed in the store and signs peer id and time with it. Hex seed
 * text is decoded and checked into a key pair, whether it was just created or read back. The proof
 * functions build on one another: load the key, form the signed text, sign it, then reshape the
 * result for JSON or a query string. Failures travel back as error results through every layer.
 */
#include "lobby/peer_auth.hpp"

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>

#include "platform/core/text.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"
#include "platform/http/query.hpp"
#include "tx_db/key_records.hpp"

namespace zurera {

namespace crypto = platform::crypto;
using platform::json::Uuid;

namespace {

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<PeerSigningKey> key_from_stored(std::string_view seed_hex) {
  auto key = signing_key_from_hex_seed(seed_hex);
  if (!key) return fail("invalid stored peer auth key: " + key.error().message());
  return *key;
}

// Turns a throwing random source into an error result, so callers handle it like a store failure.
Result<std::string> fresh_seed_hex() {
  try {
    return crypto::to_hex(crypto::random_fixed<crypto::kEd25519SeedSize>());
  } catch (const std::exception& e) {
    return fail(std::string("secure random source failed: ") + e.what());
  }
}

}  // namespace

void to_json(nlohmann::json& out, const SignedPeerProof& proof) {
  out = nlohmann::json{
      {"peer_id", proof.peer_id.to_string()}, {"signature", proof.signature}, {"timestamp", proof.timestamp}};
}

std::expected<PeerSigningKey, PeerAuthError> signing_key_from_hex_seed(std::string_view seed_text) {
  auto bytes = crypto::from_hex(platform::core::trim_unicode(seed_text));
  if (!bytes) return std::unexpected(PeerAuthError{bytes.error()});
  // The length must be checked before the copy below, which writes into a fixed-size array. For
  // example, 62 hex digits decode to 31 bytes and are refused.
  if (bytes->size() != crypto::kEd25519SeedSize)
    return std::unexpected(PeerAuthError{"expected 32-byte seed"});
  PeerSigningKey key;
  std::copy(bytes->begin(), bytes->end(), key.seed.begin());
  // The public half is derived from the seed here, so the two cannot disagree and only the seed
  // needs storing.
  key.public_key = crypto::ed25519_public_key(key.seed);
  return key;
}

Result<PeerSigningKey> load_or_create_peer_auth_key(const TxDb& db) {
  auto stored = peer_auth_key_record_get(db);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A stored seed that does not decode is returned as an error and is not replaced, because a new
  // seed would change the peer's public key.
  if (*stored) return key_from_stored(**stored);

  auto fresh = fresh_seed_hex();
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // Another caller may have stored a seed since the read: the one in the
  // store wins, and is what this call hands out.
  auto kept = peer_auth_key_record_get_or_create(db, *fresh);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return key_from_stored(*kept);
}

Result<std::string> peer_auth_public_key_hex(const TxDb& db) {
  auto key = load_or_create_peer_auth_key(db);
  if (!key) return std::unexpected(std::move(key.error()));
  return crypto::to_hex(key->public_key);
}

Result<SignedPeerProof> sign_peer_proof(const TxDb& db, std::string_view peer_id) {
  auto uuid = Uuid::parse(peer_id);
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  auto key = load_or_create_peer_auth_key(db);
  if (!key) return std::unexpected(std::move(key.error()));
  // The time is read after the key has been loaded, so a slow store does not age the timestamp.
  return sign_pipe_joined_hex(*key, *uuid, unix_seconds_now());
}

Result<SignedRequest> sign_lobby_request(const TxDb& db, std::string_view peer_id) {
  auto proof = sign_peer_proof(db, peer_id);
  if (!proof) return std::unexpected(std::move(proof.error()));
  // The timestamp must be sent as the same decimal text that was signed. Both places use
  // std::to_string on the same integer, so the digits match.
  return SignedRequest{std::to_string(proof->timestamp), std::move(proof->signature)};
}

std::string signed_request_query(std::string_view peer_id, const SignedRequest& signed_request) {
  using platform::http::percent_encode;
  return "peer_id=" + percent_encode(peer_id) + "&timestamp=" + percent_encode(signed_request.timestamp) +
         "&signature=" + percent_encode(signed_request.signature);
}

std::string append_signed_ws_query(std::string_view url, const SignedRequest& signed_request) {
  using platform::http::percent_encode;
  std::string out(url);
  if (out.find('?') == std::string::npos) {
    out += '?';
  } else if (!out.ends_with('?') && !out.ends_with('&')) {
    out += '&';
  }
  out += "timestamp=" + percent_encode(signed_request.timestamp) +
         "&signature=" + percent_encode(signed_request.signature);
  return out;
}

std::string peer_proof_text(const Uuid& peer_id, std::int64_t timestamp) {
  return peer_id.to_string() + "|" + std::to_string(timestamp);
}

SignedPeerProof sign_pipe_joined_hex(const PeerSigningKey& key, const Uuid& peer_id, std::int64_t timestamp) {
  const std::string text = peer_proof_text(peer_id, timestamp);
  const auto signature = crypto::ed25519_sign(key.seed, crypto::as_bytes(text));
  return SignedPeerProof{peer_id, timestamp, crypto::to_hex(signature)};
}

}  // namespace zurera
