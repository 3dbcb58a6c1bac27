#pragma once
// UTF-8 text helpers: validation, and trimming of characters with the Unicode
// White_Space property (bytes that are no valid character count as non-white space).
#include <cstddef>
#include <string_view>

namespace zurera {

// Length of the well-formed UTF-8 character (RFC 3629) at the start of text; 0 when there is none.
std::size_t utf8_char_length(std::string_view text);
bool is_valid_utf8(std::string_view text);

std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

}  // namespace zurera
