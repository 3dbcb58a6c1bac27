// SHA-256, HMAC-SHA256 and HKDF-SHA256 against published vectors.
#include <gtest/gtest.h>

#include "platform/crypto/hkdf.hpp"
#include "platform/crypto/hmac.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/crypto/tests/hex_bytes.hpp"

namespace zurera::platform::crypto {
namespace {

using test::hex;

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, IncrementalMatchesOneShotForEverySplit) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 hasher;
  for (std::size_t split = 0; split <= text.size(); ++split) {
    hasher.update(std::string_view(text).substr(0, split)).update(std::string_view(text).substr(split));
    EXPECT_EQ(hasher.finish(), sha256(text)) << "split at " << split;  // finish() starts over
  }
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac;
  };
  const std::string large_key_text = "Test Using Larger Than Block-Size Key - Hash Key First";
  const Case cases[] = {
      {"1", Bytes(20, 0x0b), Bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", hex("4a656665"), hex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"6", Bytes(131, 0xaa), Bytes(large_key_text.begin(), large_key_text.end()),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.mac) << "test case " << c.name;
  }
}

TEST(HmacSha256, IncrementalKeepsKeyAcrossMessages) {
  HmacSha256 mac(Bytes(20, 0x0b));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(to_hex(mac.update("Hi ").update("There").finish()),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  }
  EXPECT_EQ(hmac_sha256({}, as_bytes("x")), HmacSha256({}).update("x").finish());
}

TEST(HkdfSha256, Rfc5869Vectors) {
  // Test case 1: basic, with salt and info.
  auto okm = hkdf_sha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt, no info.
  okm = hkdf_sha256(Bytes(22, 0x0b), {}, {}, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(*okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(HkdfSha256, LengthLimit) {
  EXPECT_TRUE(hkdf_sha256(Bytes(32, 1), {}, {}, kHkdfSha256MaxLength));
  EXPECT_FALSE(hkdf_sha256(Bytes(32, 1), {}, {}, kHkdfSha256MaxLength + 1));
  auto empty = hkdf_sha256(Bytes(32, 1), {}, {}, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace zurera::platform::crypto
