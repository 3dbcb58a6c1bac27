// Hex text, constant-time comparison and the random source.
#include <gtest/gtest.h>

#include "platform/crypto/compare.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"

namespace zurera::platform::crypto {
namespace {

TEST(Hex, RoundTripsInLowerCase) {
  // Each byte value once, giving 512 digits, so every pair of digits is written and read.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  std::string text = to_hex(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 6), "fdfeff");
  EXPECT_EQ(from_hex(text), all);
  EXPECT_EQ(to_hex({}), "");
}

TEST(Hex, ReadsEitherCaseAndRefusesTheRest) {
  EXPECT_EQ(from_hex("DeadBEEF"), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(from_hex(""), Bytes{});
  // "abc", " 00" and "00 " fail on their odd length. The others are even and fail on a character:
  // the g, the x of the prefix, the first z.
  for (const char* bad : {"abc", "0g", "0x00", " 00", "00 ", "zz"}) {
    EXPECT_FALSE(from_hex(bad)) << bad;
  }
  EXPECT_TRUE(from_hex_fixed<2>("abcd"));
  // Six digits and then two, where exactly four are needed; both fail before decoding. "abcx" has
  // the right length and fails inside from_hex at position 3.
  EXPECT_FALSE(from_hex_fixed<2>("abcdef"));
  EXPECT_FALSE(from_hex_fixed<2>("ab"));
  EXPECT_FALSE(from_hex_fixed<2>("abcx"));
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  Bytes a{1, 2, 3};
  EXPECT_TRUE(constant_time_equal(a, Bytes{1, 2, 3}));
  EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2, 4}));
  // A matching prefix is not enough.
  EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2}));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(Random, FillsWithFreshBytes) {
  auto a = random_fixed<32>();
  auto b = random_fixed<32>();
  // Two random 32-byte values coincide with probability 2^-256, so a failure here points to a
  // broken source.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (FixedBytes<32>{}));
  EXPECT_EQ(random_bytes(1000).size(), 1000u);
  // A count of zero never enters the fill loop.
  EXPECT_TRUE(random_bytes(0).empty());
}

}  // namespace
}  // namespace zurera::platform::crypto
