#pragma once
// Lower- and upper-casing of text.
//
// The ASCII forms change only A-Z / a-z and leave every other byte alone:
// what protocol words, header names and most comparisons need.
// The Unicode forms apply the full, locale-free case mappings of each code
// point ("ß" → "SS", "İ" → "i̇", "K" (Kelvin) → "k"); the context rule for a
// final sigma is not applied (Σ always lowers to σ). Bytes that are not valid
// UTF-8 pass through unchanged.
#include <string>
#include <string_view>

namespace zurera::platform::core {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

}  // namespace zurera::platform::core
