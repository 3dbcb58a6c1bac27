#pragma once
// Hexadecimal text of byte strings: written in lower case, read in either case.
#include <algorithm>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/crypto/bytes.hpp"

namespace zurera::platform::crypto {

// Two lower-case digits per byte, high half first, no prefix or separator.
std::string to_hex(ByteView bytes);

// The bytes of a hex text (digits in either case, even length, nothing else).
Result<Bytes> from_hex(std::string_view text);

// The same, for a text that must give exactly N bytes.
template <std::size_t N>
Result<FixedBytes<N>> from_hex_fixed(std::string_view text) {
  if (text.size() != 2 * N) {
    return fail("hex text of " + std::to_string(text.size()) + " digits, expected " + std::to_string(2 * N));
  }
  auto bytes = from_hex(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  FixedBytes<N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace zurera::platform::crypto
