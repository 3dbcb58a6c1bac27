#pragma once
// Bounds of the proxy's remote leg, where the other side is a peer of the
// network: how long it may stay silent, how much a whole reply may hold, and
// how long a command may wait for room in a manager's queue.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace zurera {

// A peer that sends nothing for this long is given up. Long enough for a
// whole reply of a slow model (which arrives only once it is complete): a
// peer may take the request-response time-out (10 minutes) to answer, and the
// transport ends a request it gives up with its own words first.
inline constexpr std::chrono::milliseconds kRemoteReplyIdleTimeout = std::chrono::minutes(11);
// A whole (not streamed) remote reply is collected in memory up to this size.
inline constexpr std::size_t kRemoteWholeReplyLimit = 16 * 1024 * 1024;
// A manager that takes no command for this long counts as not running.
inline constexpr std::chrono::milliseconds kProxyCommandQueueTimeout = std::chrono::seconds(30);

inline constexpr std::string_view kRemoteReplyTimeoutText = "Timed out waiting for the remote peer's reply";
inline constexpr std::string_view kRemoteReplyTooLargeText = "Remote reply too large";

struct RemoteLimits {
  std::chrono::milliseconds reply_idle_timeout = kRemoteReplyIdleTimeout;
  std::size_t whole_reply_bytes = kRemoteWholeReplyLimit;
  std::chrono::milliseconds queue_timeout = kProxyCommandQueueTimeout;
};

}  // namespace zurera
