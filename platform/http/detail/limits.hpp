#pragma once
// Limits of the HTTP layer that are not options, with their reasons.
#include <chrono>
#include <cstddef>

namespace zurera::platform::http::detail {

// After a failed accept (e.g. out of file descriptors) wait this long before
// accepting again, so the loop does not spin.
inline constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

// Closing a connection: how long to wait for the TLS close or for the client to
// finish sending a refused request.
inline constexpr auto kCloseTimeout = std::chrono::seconds(2);

// A refused request body is read and dropped up to this much before closing, so
// the client gets to read the reply instead of a reset.
inline constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kDrainChunk = 16 * 1024;

}  // namespace zurera::platform::http::detail
