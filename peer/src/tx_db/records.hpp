#pragma once
// The nine records of the transaction database, field by field in their
// stored order. Plain values; every field is always present.
#include <cstdint>
#include <string>

#include "platform/core/bytes.hpp"

namespace zurera {

// Model 1: a peer that took part in a recorded transaction.
struct PeerRecord {
  std::string peer_id;
  std::uint64_t first_seen_unix = 0;
  std::uint64_t last_seen_unix = 0;
  bool operator==(const PeerRecord&) const = default;
};

// Model 2: one request this peer consumed, served or answered locally.
struct PeerTransaction {
  std::string req_id;
  std::string consumer_peer_id;
  std::string provider_peer_id;
  std::string model;
  std::string counterparty_peer_id;
  std::string status;
  std::uint64_t reported_at_unix = 0;
  std::string role;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::int64_t consumer_credit_delta = 0;
  std::int64_t provider_credit_delta = 0;
  std::int64_t local_credit_delta = 0;
  bool same_service = false;
  std::uint64_t settled_at_unix = 0;
  bool operator==(const PeerTransaction&) const = default;
};

// Model 3: a peer whose requests are refused.
struct BlockedPeerRecord {
  std::string peer_id;
  std::uint64_t blocked_at_unix = 0;
  std::string source;  // "local" or "system"
  std::string reason;
  bool operator==(const BlockedPeerRecord&) const = default;
};

// Models 4 and 8: an encrypted LLM server secret (API key, admin token).
struct LlmServerSecretRecord {
  std::string server_id;
  Bytes nonce;
  Bytes ciphertext;
  bool operator==(const LlmServerSecretRecord&) const = default;
};
struct LlmServerAdminTokenRecord {
  std::string server_id;
  Bytes nonce;
  Bytes ciphertext;
  bool operator==(const LlmServerAdminTokenRecord&) const = default;
};

// Model 5: the swarm node identity key of a peer id (libp2p PrivateKey protobuf).
struct Libp2pKeyRecord {
  std::string zurera_peer_id;
  Bytes key_protobuf;
  bool operator==(const Libp2pKeyRecord&) const = default;
};

// Model 6: a room's static X25519 pair (public key then secret key).
struct RoomKeyRecord {
  std::string room_id;
  Bytes key_blob;
  bool operator==(const RoomKeyRecord&) const = default;
};

// Model 7: the peer signing seed, as 64 lower-case hex digits.
struct PeerAuthKeyRecord {
  std::string record_id;
  std::string seed_hex;
  bool operator==(const PeerAuthKeyRecord&) const = default;
};
inline constexpr const char* kPeerAuthRecordId = "__zurera_peer_auth__";

// Model 9: one chat of the dashboard.
struct ChatSessionRecord {
  std::string id;
  std::string title;
  std::string model;
  std::uint64_t created_at_unix = 0;
  std::uint64_t updated_at_unix = 0;
  std::string messages_json;
  bool operator==(const ChatSessionRecord&) const = default;
};

}  // namespace zurera
