#pragma once
// Keys and values of the store are byte strings, ordered byte-wise (a proper
// prefix sorts first).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zurera::platform::store {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace zurera::platform::store
