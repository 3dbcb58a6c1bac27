#pragma once
// The client side of the vault's local connection: one exchange per request
// (connect, one frame out, one frame back, close), and the two forwardings
// built on it, which turn any failure into an encryptedproxyresponse carrying
// the error.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "p2p_protocol/stream_message.hpp"
#include "p2p_proxy/room_keys.hpp"
#include "platform/core/result.hpp"
#include "remote_road/sealed_request.hpp"
#include "sidecar/vault_endpoint.hpp"

namespace zurera {

// One exchange may take this long, the vault's backend call included: as long
// as a peer waits for the answer to a request (the request-response time-out).
inline constexpr std::chrono::seconds kVaultExchangeLimit{600};
inline constexpr std::string_view kVaultExchangeTimeoutText = "inference vault did not answer in time";

// The error prefixes of the swarm and the data-channel forwardings.
inline constexpr std::string_view kSidecarIpcErrorPrefix = "Sidecar IPC error: ";
inline constexpr std::string_view kVaultIpcErrorPrefix = "Zoruz IPC error: ";

// Sends `request` to the vault (vault_client_path) and reads its reply, of any
// kind; an error is the connection's, the frame's or the time limit's.
boost::asio::awaitable<Result<StreamMessage>> inference_ipc_request(
    std::shared_ptr<const VaultEndpoint> endpoint, StreamMessage request,
    std::chrono::steady_clock::duration limit = kVaultExchangeLimit);

// The swarm provider's forwarding of a sealed request: the vault's reply
// unchanged, else an encryptedproxyresponse for the request with
// "Sidecar IPC error: {}".
boost::asio::awaitable<StreamMessage> forward_to_inference_sidecar(
    std::shared_ptr<const VaultEndpoint> endpoint, EncryptedProxyRequest request,
    std::chrono::steady_clock::duration limit = kVaultExchangeLimit);

// The same for a request that arrived on a data channel, with
// "Zoruz IPC error: {}". The request goes as received, its proof included
// (the vault checks it again).
boost::asio::awaitable<StreamMessage> forward_dc_request_to_vault(
    std::shared_ptr<const VaultEndpoint> endpoint, EncryptedProxyRequest request);

}  // namespace zurera
