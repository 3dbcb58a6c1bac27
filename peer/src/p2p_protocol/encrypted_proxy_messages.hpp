#pragma once
// End-to-end encrypted proxy messages. Byte strings travel as arrays of numbers;
// lengths and aad_version are judged by the transport, not here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p2p_protocol/byte_string.hpp"
#include "p2p_protocol/proxy_auth_proof.hpp"

namespace zurera {

struct EncryptedProxyRequest {
  std::string req_id;
  std::string path;
  std::string room_id;
  ByteString consumer_ephemeral_pk;
  ByteString nonce;
  ByteString ciphertext;
  std::uint8_t aad_version = 0;
  std::optional<ProxyAuthProof> auth;
  bool operator==(const EncryptedProxyRequest&) const = default;
};

struct EncryptedProxyRequestStart {
  std::string req_id;
  std::string path;
  std::string room_id;
  ByteString consumer_ephemeral_pk;
  std::uint8_t aad_version = 0;
  std::optional<ProxyAuthProof> auth;
  bool operator==(const EncryptedProxyRequestStart&) const = default;
};

struct EncryptedProxyRequestChunk {
  std::string req_id;
  std::uint32_t seq = 0;
  ByteString nonce;
  ByteString ciphertext;
  std::uint8_t aad_version = 0;
  bool operator==(const EncryptedProxyRequestChunk&) const = default;
};

struct EncryptedProxyRequestEnd {
  std::string req_id;
  bool operator==(const EncryptedProxyRequestEnd&) const = default;
};

// A whole sealed reply, an error reply (error set, empty bytes) or the announcement
// that the reply follows in pieces (stream true, empty bytes).
struct EncryptedProxyResponse {
  std::string req_id;
  ByteString nonce;
  ByteString ciphertext;
  std::uint8_t aad_version = 0;
  std::optional<std::string> error;
  std::optional<bool> stream;
  bool operator==(const EncryptedProxyResponse&) const = default;
};

struct EncryptedProxyStreamChunk {
  std::string req_id;
  std::uint32_t seq = 0;
  ByteString nonce;
  ByteString ciphertext;
  std::uint8_t aad_version = 0;
  bool done = false;
  bool operator==(const EncryptedProxyStreamChunk&) const = default;
};

// Their JSON forms: auth, error and stream may be left out (and left off the end of
// the array form); byte strings are arrays of numbers 0 to 255.
const platform::json::Record<EncryptedProxyRequest>& json_record(platform::json::For<EncryptedProxyRequest>);
const platform::json::Record<EncryptedProxyRequestStart>& json_record(
    platform::json::For<EncryptedProxyRequestStart>);
const platform::json::Record<EncryptedProxyRequestChunk>& json_record(
    platform::json::For<EncryptedProxyRequestChunk>);
const platform::json::Record<EncryptedProxyRequestEnd>& json_record(
    platform::json::For<EncryptedProxyRequestEnd>);
const platform::json::Record<EncryptedProxyResponse>& json_record(
    platform::json::For<EncryptedProxyResponse>);
const platform::json::Record<EncryptedProxyStreamChunk>& json_record(
    platform::json::For<EncryptedProxyStreamChunk>);

}  // namespace zurera
