#pragma once
// Decoding one UTF-8 character at a time.
#include <cstddef>
#include <string_view>

namespace zurera::platform::core::detail {

struct Decoded {
  char32_t code_point;  // kInvalid for a byte that starts no valid character
  std::size_t length;   // bytes consumed, at least 1
};

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// The character at `pos` (which must be < text.size()).
Decoded decode_utf8(std::string_view text, std::size_t pos);

}  // namespace zurera::platform::core::detail
