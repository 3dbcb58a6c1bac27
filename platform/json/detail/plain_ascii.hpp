#pragma once
// The run of bytes inside a JSON string that need no attention: printable ASCII
// other than the quote and the backslash. Eight bytes at a time.
#include <cstdint>
#include <cstring>

namespace zurera::platform::json::detail {

inline const unsigned char* skip_plain_ascii(const unsigned char* p, const unsigned char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // A byte below 0x20, a zero byte after the xors (a quote or a backslash), or a high bit.
    const std::uint64_t control = (w - kOnes * 0x20) & ~w;
    const std::uint64_t quotes = (quote - kOnes) & ~quote;
    const std::uint64_t backslashes = (backslash - kOnes) & ~backslash;
    if (((control | quotes | backslashes | w) & kHighs) != 0) break;
    p += 8;
  }
  while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return p;
}

}  // namespace zurera::platform::json::detail
