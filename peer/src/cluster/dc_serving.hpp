#pragma once
// The provider's serving of one data-channel request, in a task of its own,
// on the remote road (remote_road/provider_road.hpp: the checks, the shaping,
// the attached server or, with the inference sidecar on, the vault, the
// request statistics, the transaction and the lobby usage report, role
// "provider"). Here the reply is put in the channel's frames: a sealed
// request's header, then sealed pieces of at most 1,024 bytes, the last marked
// done; a plaintext one's "proxyresponsechunk" frames ended by
// "proxyresponsedone"; the vault's one sealed reply whole when it fits a frame,
// else as a header and sealed pieces. A reply that breaks off is an error
// reply after what arrived, not a shorter one. When the channel closes, its
// replies are no longer read: each server's connection closes, so that the
// server can stop generating for a consumer that is gone. A plaintext reply
// cut so is recorded and reported with what the server had produced up to
// the cut; a sealed one ends unrecorded, as at any send that fails.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/dc_context.hpp"
#include "remote_road/sealed_request.hpp"

namespace zurera {

// How a provider's error reply begins when its attached server failed the
// request (the server's or the backend client's words follow).
inline constexpr std::string_view kDcServerFailurePrefix = "Proxy Error: ";

struct DcServeRequest {
  std::string req_id;
  std::string path;
  nlohmann::json body;
  std::string consumer_peer;
  std::string cluster_id;
  std::optional<std::string> approved_model;
  std::shared_ptr<platform::webrtc::DataChannel> channel;
  std::optional<ReplySeal> seal;  // none: a plaintext request
  // Set (on sealed requests) when the inference vault serves it: the request
  // as the vault opens it. The checks still run here first.
  std::optional<EncryptedProxyRequest> vault_request;
};

boost::asio::awaitable<void> serve_dc_request(std::shared_ptr<DataChannelBooks> books,
                                              DcServeRequest request);

// "\n📬 Proxy request received: [{}] {}" and its forms with a byte count and
// under ZURERA_REDACT_LOGS (read at each call).
std::string proxy_request_received_line(const std::string& req_id, const std::string& path,
                                        std::optional<std::size_t> bytes, bool redacted);
void log_proxy_request_received(const std::string& req_id, const std::string& path,
                                std::optional<std::size_t> bytes);

}  // namespace zurera
