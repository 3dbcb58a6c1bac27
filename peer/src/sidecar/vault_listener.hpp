#pragma once
// The inference vault's listener: a Unix socket in the run's private
// directory (see vault_endpoint.hpp), one task per connection, at most
// kVaultConnectionLimit at once (a further client waits in the socket's
// backlog). A connection carries one request frame, answered by
// serve_sidecar_request with one reply frame; a connection whose request does
// not arrive whole within kVaultFrameWait, or whose frame is refused, is
// closed without a reply.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/core/result.hpp"
#include "sidecar/vault_endpoint.hpp"
#include "sidecar/vault_service.hpp"

namespace zurera {

inline constexpr std::size_t kVaultConnectionLimit = 16;
inline constexpr std::chrono::seconds kVaultFrameWait{30};

// Binds, prints "🔒 Inference vault IPC listening on unix://{path}", sets the
// endpoint's path and serves until accepting fails (the error) or the task
// is stopped; the socket and its directory go when it ends.
boost::asio::awaitable<Result<void>> bind_inference_ipc(VaultContext ctx,
                                                        std::shared_ptr<VaultEndpoint> endpoint);

// The task: the listener above; its failure is printed as
// "Inference sidecar error: {}" and ends it.
boost::asio::awaitable<void> run_inference_vault_listener(VaultContext ctx,
                                                          std::shared_ptr<VaultEndpoint> endpoint);

}  // namespace zurera
