#pragma once
// Test payloads whose bytes differ from their neighbours, so that a lost,
// doubled or reordered piece shows.
#include <cstdint>

#include "platform/libp2p/bytes.hpp"

namespace zurera::platform::libp2p::testing {

inline Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

}  // namespace zurera::platform::libp2p::testing
