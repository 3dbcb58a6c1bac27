#pragma once
// The data-channel service's limits and fixed texts in one place.
#include <cstddef>
#include <string_view>

namespace zurera {

// Request body text per encrypted chunk frame: sealed bytes travel as JSON
// arrays of numbers (up to four characters a byte), so a chunk frame stays
// well inside the 8,192-byte frame limit.
inline constexpr std::size_t kDcSealedPieceBytes = 1024;
// Reply text per plaintext reply frame (before JSON escaping).
inline constexpr std::size_t kDcPlainReplyPieceBytes = 3072;

// Requests in pieces a channel assembles at once, and the body text one of
// them may reach: a peer cannot grow a provider's memory without end.
inline constexpr std::size_t kDcMaxAssemblies = 32;
inline constexpr std::size_t kDcMaxAssemblyBytes = 4 * 1024 * 1024;

inline constexpr std::string_view kDcPlaintextRefusedText = "Plaintext proxy rejected; upgrade to E2EE v2";
inline constexpr std::string_view kDcAssemblyTooLargeText = "Request too large";
inline constexpr std::string_view kDcChannelClosedText = "WebRTC data channel closed";

}  // namespace zurera
