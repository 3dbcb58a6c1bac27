#pragma once
// A request sealed under the room key scheme, as a transport received it
// (whole, or a start with its pieces), opened with the room's keys: its body,
// and the seal its reply goes back under (the request's session key, bound to
// the room as it was when the request was opened).
//
// Associated data: req_id, then the path (whole) or "{path}#chunk/{seq}"
// (pieces), then the room id.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_road/road_context.hpp"

namespace zurera {

// How the reply of a sealed request is sealed.
struct ReplySeal {
  SecretKey32 key;
  SecretKey32 room_root;  // the room's root when the request was opened
  std::string room_id;
  std::uint8_t aad_version = kAadVersion;
};

struct SealedRequestPiece {
  std::uint32_t seq = 0;
  ByteString nonce;
  ByteString ciphertext;
};

struct SealedRequest {
  std::string req_id;
  std::string path;
  std::string room_id;
  ByteString consumer_ephemeral_pk;
  std::uint8_t aad_version = kAadVersion;
  std::optional<ProxyAuthProof> auth;
  // Whole: the one nonce and ciphertext. In pieces: the pieces in arrival order.
  ByteString nonce;
  ByteString ciphertext;
  std::optional<std::vector<SealedRequestPiece>> pieces;
};

SealedRequest sealed_request_of(EncryptedProxyRequest request);
SealedRequest sealed_request_of(EncryptedProxyRequestStart start, std::vector<SealedRequestPiece> pieces);

struct OpenedRequest {
  nlohmann::json body;
  std::size_t body_bytes = 0;  // the plaintext's length
  ReplySeal seal;
  // The plaintext of a request in pieces (the vault gets it sealed again whole).
  std::string pieces_text;
};

// "invalid ephemeral public key" (not 32 bytes), "no room secret for {}",
// the store's error, then the failures of open_with_key.
boost::asio::awaitable<Result<OpenedRequest>> open_sealed_request(SharedRoadContext ctx,
                                                                  const SealedRequest& request);

// The request opened under its session key (pure): "invalid nonce length" or
// "decrypt: {}", a piece that is not UTF-8, the JSON reader's message (pieces:
// "Invalid JSON body: {}"). Pieces are taken in seq order (a stable sort; gaps
// and repeats as they are).
Result<OpenedRequest> open_with_key(SecretKey32 key, SecretKey32 room_root, const SealedRequest& request);

// A request body's text as JSON, or the JSON reader's message.
Result<nlohmann::json> parse_request_body(std::string_view text);

// The request as this process's inference vault opens it: as received when it
// came whole; one that came in pieces sealed again whole under its session key
// (the one its pieces opened with), so the reply opens with the key the
// consumer already holds.
EncryptedProxyRequest vault_request_of(const SealedRequest& request, const OpenedRequest& opened);
EncryptedProxyRequest whole_request_for_vault(const EncryptedProxyRequestStart& start,
                                              const SecretKey32& session_key, std::string_view body);

// The provider's session key of a request, from the room's loaded static key.
Result<SecretKey32> provider_session_key(const platform::crypto::X25519PrivateKey& room_key,
                                         const ByteString& consumer_ephemeral_pk, const std::string& req_id,
                                         const std::string& room_id);

}  // namespace zurera
