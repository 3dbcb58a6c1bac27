#pragma once
// UTF-8 text helpers: validity, Unicode white space and trimming, excerpts of
// outside text for messages; unsigned decimal numbers; durations for logs.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zurera::platform::core {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Length of the well-formed UTF-8 character at the start of text; 0 when there is none.
std::size_t utf8_char_length(std::string_view text);

// The Unicode White_Space property: tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// (U+FEFF and U+200B are not white space.)
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at either end (or one end), as a view
// into the input. Bytes that are not valid UTF-8 count as other characters.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

// The bytes as UTF-8 text, each byte that starts no valid character replaced
// by U+FFFD (for showing text that came from outside, such as a reply body).
std::string lossy_utf8(std::string_view bytes);

// Text that came from outside, made fit to be quoted in an error message: at
// most `limit` characters (cut at a character, "…" added when cut), bytes that
// start no valid character replaced by U+FFFD, and control characters written
// as escapes (\n, \r, \t, else \xNN) so they cannot break a log line or a reply.
inline constexpr std::size_t kExcerptLimit = 200;
std::string quoted_excerpt(std::string_view text, std::size_t limit = kExcerptLimit);

// A duration for a log line, in seconds with tenths ("12.3 s"; cut, not rounded).
std::string seconds_text(std::chrono::nanoseconds duration);

// True when the text is empty or only white space.
inline bool is_blank(std::string_view text) {
  return trim_unicode_start(text).empty();
}

// "+"? ASCII digits (leading zeros allowed) whose value fits T; anything else
// (no digits, another character, too large) none.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  static_assert(std::is_unsigned_v<T>, "parse_unsigned reads unsigned types");
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    if (value > (static_cast<T>(-1) - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace zurera::platform::core
