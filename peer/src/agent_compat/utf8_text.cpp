/*
 * Checks UTF-8 byte by byte and trims Unicode white space from string views without copying. The
 * trimming functions take one character per round off an end, asking white_space_at_start or
 * white_space_at_end for its byte length until the answer is 0. Validation has its own path
 * through utf8_char_length, which is_valid_utf8 calls until the text is used up. Trimmed results
 * point into the caller's buffer and must not outlive it.
 */
#include "agent_compat/utf8_text.hpp"

#include <cstdint>

namespace zurera {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length in bytes of the white-space character at the start of text, or 0.
std::size_t white_space_at_start(std::string_view text) {
  // The text must not be empty here; the trimming loops and white_space_at_end guarantee that.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  // Every non-ASCII White_Space character is two or three bytes long.
  if ((b0 & 0xE0) == 0xC0 && text.size() >= 2 && is_continuation(static_cast<unsigned char>(text[1]))) {
    // Five bits come from the first byte and six from the second: C2 A0 gives 0x02 << 6 | 0x20 =
    // 0xA0, the no-break space.
    const char32_t c = (char32_t{b0} & 0x1F) << 6 | (static_cast<unsigned char>(text[1]) & 0x3F);
    return is_white_space(c) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && text.size() >= 3 && is_continuation(static_cast<unsigned char>(text[1])) &&
      is_continuation(static_cast<unsigned char>(text[2]))) {
    const char32_t c = (char32_t{b0} & 0x0F) << 12 | (char32_t{static_cast<unsigned char>(text[1])} & 0x3F) << 6 |
                       (static_cast<unsigned char>(text[2]) & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// Length in bytes of the white-space character at the end of text, or 0.
std::size_t white_space_at_end(std::string_view text) {
  // Steps back over at most two continuation bytes, so the window holds up to three bytes. Empty
  // text would make size() - 1 wrap around.
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 3 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  const std::string_view last = text.substr(start);
  const std::size_t n = white_space_at_start(last);
  // The character must fill the window exactly. For the bytes 20 80 the blank is one byte but the
  // window is two, so the stray 80 stops the trimming.
  return n == last.size() ? n : 0;
}

}  // namespace

std::size_t utf8_char_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;  // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    // F0 followed by 80 to 8F would encode a value below U+10000, which belongs in three bytes or
    // fewer.
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before text[1] is read; a character cut off by the end of the text gives 0.
  if (text.size() < length) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 < low || b1 > high) return 0;
  // Only the second byte has a narrowed range, so the remaining ones need just the continuation
  // test.
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = utf8_char_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string_view trim_unicode_start(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = white_space_at_start(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim_unicode_end(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = white_space_at_end(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim_unicode(std::string_view text) { return trim_unicode_end(trim_unicode_start(text)); }

}  // namespace zurera
