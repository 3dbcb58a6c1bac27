#pragma once
// The consumer's encryption of cluster data-channel traffic under the room
// key scheme: one session key per request (X25519 of the consumer's ephemeral
// pair and the room's static pair, bound to req_id and room id) seals the
// request, whole or in pieces, and opens every piece of its reply (the
// provider's side is the remote road's, sealed_request.hpp). Associated data:
// req_id, then the path (whole messages) or "{path}#chunk/{seq}" (pieces),
// then the room id. Pure: no store, no channel.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p_protocol/stream_message.hpp"
#include "p2p_proxy/room_keys.hpp"
#include "platform/core/result.hpp"
#include "remote_road/sealed_request.hpp"

namespace zurera {

// Largest data-channel message, inclusive.
inline constexpr std::size_t kDcMessageLimit = 8192;

// The consumer's state of one encrypted request: what opens its reply.
struct EncryptedStreamState {
  std::string path;
  std::string room_id;
  SecretKey32 session_key;
  std::uint8_t aad_version = kAadVersion;
};

// The frames of one sealed request and the state that opens its reply.
struct SealedDcRequest {
  std::vector<StreamMessage> frames;  // one "encryptedproxyrequest", or start, chunks and end
  EncryptedStreamState state;
  std::size_t body_bytes = 0;  // the figures of the size line
  std::size_t pieces = 1;
  std::size_t piece_limit = kDcMessageLimit;
};

using ProofMaker = std::function<std::optional<ProxyAuthProof>()>;

// One frame when its JSON text fits the message limit, else the chunked form
// under a second ephemeral key and a fresh proof (pieces of at most 1,024
// bytes of body text, never splitting a character).
Result<SealedDcRequest> seal_dc_request(const PublicKey32& provider_key, const ProofMaker& make_proof,
                                        const std::string& req_id, const std::string& path,
                                        const std::string& room_id, const nlohmann::json& body);

bool fits_in_dc_frame(const StreamMessage& message);

}  // namespace zurera
