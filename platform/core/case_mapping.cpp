/*
 * Changes the case of text held as UTF-8 bytes. The ASCII functions work byte by byte, while both
 * Unicode functions run one shared loop that differs only in the tables and the ASCII helper
 * passed in. That loop decodes a code point, looks first for a special replacement string, then
 * for a range that shifts it by a delta, and encodes the result again. No state is kept between
 * calls.
 */
#include "platform/core/case_mapping.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/core/detail/utf8.hpp"

namespace zurera::platform::core {

namespace {

struct CaseRange {
  std::uint32_t first;
  std::uint32_t last;
  // Signed, because a mapping can go to a lower or a higher code point.
  std::int32_t delta;
  std::uint32_t stride;  // every code point (1) or every other one (2) from `first`
};

struct CaseSpecial {
  std::uint32_t code_point;
  const char* utf8;
};

#include "platform/core/detail/case_tables.inc"

char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char ascii_upper_char(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Writes the shortest form for the value: 0xDF takes the two-byte branch and becomes 0xC3 0x9F.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <std::size_t R, std::size_t S>
std::string map_case(std::string_view text, const CaseRange (&ranges)[R], const CaseSpecial (&specials)[S],
                     char (*ascii)(char)) {
  std::string out;
  // Only a first guess, since a mapping can change the number of bytes.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      out += ascii(text[pos++]);
      continue;
    }
    auto d = detail::decode_utf8(text, pos);
    if (d.code_point == detail::kInvalid) {
      // Copies one byte only, so decoding resumes at the very next byte and valid text after a bad
      // byte is still mapped.
      out += text[pos++];
      continue;
    }
    pos += d.length;
    char32_t cp = d.code_point;
    // Specials are searched before the ranges, so they win when both hold the code point.
    auto special = std::find_if(std::begin(specials), std::end(specials),
                                [cp](const CaseSpecial& s) { return s.code_point == cp; });
    if (special != std::end(specials)) {
      out += special->utf8;
      continue;
    }
    // The last range that starts at or before cp.
    auto after = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                  [](char32_t c, const CaseRange& r) { return c < r.first; });
    // The binary search needs ranges sorted by `first`; begin means cp lies before all of them.
    if (after != std::begin(ranges)) {
      const CaseRange& r = *std::prev(after);
      // With first 0x100 and stride 2, 0x102 is shifted but 0x101 stays as it is.
      if (cp <= r.last && (cp - r.first) % r.stride == 0)
        cp = static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower_char);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_upper_char);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // The size check must come first, because std::equal reads as many bytes from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower_char(x) == ascii_lower_char(y);
         });
}

std::string unicode_lower(std::string_view text) {
  return map_case(text, kLowerRanges, kLowerSpecials, ascii_lower_char);
}

std::string unicode_upper(std::string_view text) {
  return map_case(text, kUpperRanges, kUpperSpecials, ascii_upper_char);
}

}  // namespace zurera::platform::core
