#pragma once
// Reading the text that GPU tools print: lossy UTF-8, Unicode white space,
// lines, comma pieces and plain decimals.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zurera::gpu_text {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Leading and trailing white space (as Unicode defines it) removed.
std::string_view trim(std::string_view text);

// The text up to its first white space.
std::string_view first_word(std::string_view text);

// Lines split at LF, a CR before the LF removed, each trimmed; empty lines dropped.
std::vector<std::string_view> lines(std::string_view text);
// The text split at every comma, each piece trimmed (empty pieces kept).
std::vector<std::string_view> pieces(std::string_view text, char separator = ',');

// An optional single "+" then one or more ASCII digits, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace zurera::gpu_text
