#pragma once
// The proxy message family of swarm request-response streams, the inference sidecar's
// framed connection and (encrypted variants) cluster data channels.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "p2p_protocol/catalog_record.hpp"
#include "p2p_protocol/encrypted_proxy_messages.hpp"
#include "p2p_protocol/proxy_auth_proof.hpp"
#include "p2p_protocol/proxy_messages.hpp"
#include "platform/core/result.hpp"

namespace zurera {

// The catalog announcement one swarm peer sends another on a new connection.
struct CatalogSync : CatalogRecord {
  bool operator==(const CatalogSync&) const = default;
};

struct ProxyAuth {
  ProxyAuthProof proof;
  bool operator==(const ProxyAuth&) const = default;
};

struct StreamMessage {
  // Declaration order is the order of the tags in the unknown-variant error.
  using Value =
      std::variant<ProxyRequest, ProxyResponse, ProxyRequestStart, ProxyRequestChunk, ProxyRequestEnd,
                   ProxyResponseChunk, ProxyResponseDone, ProxyResponseError, Ping, Pong, CatalogSync,
                   EncryptedProxyRequest, EncryptedProxyRequestStart, EncryptedProxyRequestChunk,
                   EncryptedProxyRequestEnd, EncryptedProxyResponse, EncryptedProxyStreamChunk, ProxyAuth>;
  Value value;
  bool operator==(const StreamMessage&) const = default;
};

// Appends the compact JSON text of one message ("type" first, no whitespace, no byte
// below 0x20, so line-delimited carriers can use it as is).
void serialize_stream_message(const StreamMessage& message, std::string& out);
std::string stream_message_to_json(const StreamMessage& message);

// Reads one message from a whole text (whitespace around it allowed).
Result<StreamMessage> deserialize_stream_message(std::string_view text);

// An encrypted proxy reply that carries only an error (empty bytes, no
// "stream" key), and the header announcing a reply in sealed pieces.
StreamMessage encrypted_error_reply(std::string req_id, std::uint8_t aad_version, std::string error);
StreamMessage encrypted_stream_header(std::string req_id, std::uint8_t aad_version);

// For diagnostics: the variant name and its fields. The proof's mac is never shown.
std::string stream_message_debug_text(const StreamMessage& message);

}  // namespace zurera
