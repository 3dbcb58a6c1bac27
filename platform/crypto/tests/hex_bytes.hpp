#pragma once
// Test vectors are written as hex text.
#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"

namespace zurera::platform::crypto::test {

inline Bytes hex(std::string_view text) {
  auto bytes = from_hex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

template <std::size_t N>
FixedBytes<N> hex_fixed(std::string_view text) {
  auto bytes = from_hex_fixed<N>(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(FixedBytes<N>{});
}

}  // namespace zurera::platform::crypto::test
