#pragma once
// A peer's traffic figures as the connection views show them: token and
// request rates over the last minute, totals from the request tracker, and
// warning codes for unusual behaviour. Pure: `now_unix` ends the window.
#include <cstdint>
#include <string>

#include "network/request_tracker.hpp"
#include "network/runtime_views.hpp"

namespace zurera {

inline constexpr std::uint64_t kStatsWindowSecs = 60;
// Thresholds of the warning codes.
inline constexpr std::size_t kHighRequestRate = 30;           // request starts in the window, above
inline constexpr std::uint64_t kLargePayloadBytes = 409'600;  // latest request size, above
inline constexpr std::uint32_t kSlowResponseMinRequests = 3;  // finished requests, at least
inline constexpr std::uint64_t kSlowResponseAvgMs = 120'000;  // average duration, above
inline constexpr std::size_t kHighErrorRateMinOutcomes = 3;   // recent outcomes, at least
inline constexpr double kHighErrorShare = 0.5;                // failed share, at least

// A peer without a record gets zeros, no warnings and the given lifetime total.
TokenStatsView update_peer_request_stats(const TrackedRequests& tracked, const std::string& peer,
                                         std::uint64_t lifetime_tokens, std::uint64_t now_unix);

}  // namespace zurera
