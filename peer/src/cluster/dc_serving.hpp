#pragma once
// The provider's serving of one data-channel request, in a task of its own:
// the blocked-peer, maintenance and approved-model checks, the request shaped
// for and sent to the attached LLM server that hosts the model, the reply
// streamed back on the same channel (sealed pieces of at most 1,024 bytes, the
// last marked done, or plaintext frames ended by "proxyresponsedone"), the
// request statistics, and the transaction and lobby usage report (role
// "provider"). A reply that breaks off is an error reply, not a shorter one.
// With the inference sidecar on, a sealed request passes the same checks and
// is then served by the vault (dc_vault.hpp) instead of the LLM server.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cluster/dc_context.hpp"

namespace zurera {

// How the reply of a sealed request is sealed.
struct DcReplySeal {
  SecretKey32 key;
  SecretKey32 room_root;  // the room's root when the request was opened
  std::string room_id;
  std::uint8_t aad_version = kAadVersion;
};

struct DcServeRequest {
  std::string req_id;
  std::string path;
  nlohmann::json body;
  std::string consumer_peer;
  std::string cluster_id;
  std::optional<std::string> approved_model;
  std::shared_ptr<platform::webrtc::DataChannel> channel;
  std::optional<DcReplySeal> seal;  // none: a plaintext request
  // Set (on sealed requests) when the inference vault serves it: the request
  // as the vault opens it. The checks above still run here first.
  std::optional<EncryptedProxyRequest> vault_request;
};

boost::asio::awaitable<void> serve_dc_request(std::shared_ptr<DataChannelBooks> books, DcServeRequest request);

// "\n📬 Proxy request received: [{}] {}" and its forms with a byte count and
// under ZURERA_REDACT_LOGS (read at each call).
std::string proxy_request_received_line(const std::string& req_id, const std::string& path,
                                        std::optional<std::size_t> bytes, bool redacted);
void log_proxy_request_received(const std::string& req_id, const std::string& path,
                                std::optional<std::size_t> bytes);

}  // namespace zurera
