/*
 * Walks text one UTF-8 character at a time, to judge it, trim it or copy it in a cleaned form.
 * decode_utf8 alone decides what is well formed: it gives a code point and its length, or kInvalid
 * with length 1, so loops that add the length always move on. Validation stops at the first bad
 * byte, trimming stops there too, and the copying functions write U+FFFD and continue. Trimmed
 * results are views and last only as long as the caller's bytes.
 */
#include "platform/core/text.hpp"

#include "platform/core/detail/utf8.hpp"

namespace zurera::platform::core {

namespace detail {

// The caller must pass pos below text.size(), since the lead byte is read unchecked.
Decoded decode_utf8(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms, and leads from F5 up would pass U+10FFFF, so the
  // ranges leave them out; 80 to BF are continuation bytes and cannot lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (pos + length > text.size()) return {kInvalid, 1};
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    cp = cp << 6 | (b & 0x3F);
  }
  // The lead ranges do not catch everything: ED A0 80 decodes to the surrogate 0xD800, and F4 90
  // 80 80 to 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, length};
}

}  // namespace detail

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = detail::decode_utf8(text, pos);
    if (d.code_point == detail::kInvalid) return false;
    pos += d.length;
  }
  return true;
}

std::size_t utf8_char_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto d = detail::decode_utf8(text, 0);
  return d.code_point == detail::kInvalid ? 0 : d.length;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto d = detail::decode_utf8(text, pos);
    if (!is_unicode_white_space(d.code_point)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view trim_unicode_end(std::string_view text) {
  // From the end: every white-space character is at most three bytes long, so
  // the last character starts at most two continuation bytes back.
  auto is_continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 3 && is_continuation(text[start])) --start;
    const auto d = detail::decode_utf8(text, start);
    // The character must reach exactly to the end. For a space followed by a stray 0x80, start
    // lands on the space with length 1, not 2; without this test the stray byte would be cut off
    // as white space.
    if (start + d.length != text.size() || !is_unicode_white_space(d.code_point)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    auto d = detail::decode_utf8(bytes, pos);
    if (d.code_point == detail::kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(pos, d.length));
    }
    // After a bad byte only that byte is skipped, so in C3 28 the 28 is read again and kept as
    // "(".
    pos += d.length;
  }
  return out;
}

std::string quoted_excerpt(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size(); ++characters) {
    // Tested before the next character is read, so text of exactly `limit` characters ends the
    // loop first and gets no ellipsis. An escape counts as one character however many bytes it
    // writes.
    if (characters == limit) {
      out += "\xE2\x80\xA6";
      break;
    }
    auto d = detail::decode_utf8(text, pos);
    const char32_t c = d.code_point;
    if (c == detail::kInvalid) {
      out += "\xEF\xBF\xBD";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      // Two digits are enough for values below 0x100: 0x1B gives "1" and "B".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c >= 0x80 && c < 0xA0) {  // C1 controls, written as their code points
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  return trim_unicode_end(trim_unicode_start(text));
}

std::string seconds_text(std::chrono::nanoseconds duration) {
  // Both divisions drop the remainder: 12,399 ms becomes 123 tenths and prints as "12.3 s".
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace zurera::platform::core
