// Ed25519 identities: the fixed seed vector, the 68-byte stored form and the
// key encodings a peer may send us.
#include "platform/libp2p/identity.hpp"

#include <gtest/gtest.h>

namespace zurera::platform::libp2p {
namespace {

// The same byte 32 times makes a seed that is easy to repeat elsewhere, so the expected peer id
// can be a constant.
crypto::Ed25519Seed seed_of(std::uint8_t byte) {
  crypto::Ed25519Seed seed;
  seed.fill(byte);
  return seed;
}

TEST(Identity, SeedOfOnesGivesTheKnownPeerId) {
  auto key = Keypair::from_seed(seed_of(1));
  EXPECT_EQ(key.peer_id().to_string(), "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5");
  EXPECT_EQ(key.public_key_protobuf().size(), kPublicKeyProtobufSize);
  // An Ed25519 peer id embeds the public key itself instead of a hash of it, which is why the key
  // can be read back from the id alone.
  EXPECT_EQ(public_key_of(key.peer_id()), key.public_key());
}

TEST(Identity, PrivateKeyProtobufIs68BytesAndRoundTrips) {
  auto key = Keypair::generate();
  Bytes stored = key.to_protobuf();
  ASSERT_EQ(stored.size(), kPrivateKeyProtobufSize);
  // Two protobuf fields: key type 1 (Ed25519), then a data field of 0x40 = 64 bytes, so 4 + 64 =
  // 68.
  EXPECT_EQ((Bytes{stored.begin(), stored.begin() + 4}), (Bytes{0x08, 0x01, 0x12, 0x40}));
  EXPECT_TRUE(std::equal(key.seed().begin(), key.seed().end(), stored.begin() + 4));
  // The 32-byte seed fills offsets 4 to 35, so the public half starts at 36.
  EXPECT_TRUE(std::equal(key.public_key().begin(), key.public_key().end(), stored.begin() + 36));
  auto back = Keypair::from_protobuf(stored);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->peer_id(), key.peer_id());
}

TEST(Identity, RefusesBrokenPrivateKeys) {
  Bytes good = Keypair::from_seed(seed_of(7)).to_protobuf();
  Bytes wrong_type = good;
  wrong_type[1] = 0x02;  // Secp256k1
  // The length byte 0x20 agrees with the 32 bytes that follow, so this must be refused for lacking
  // the public half, not as a truncated message.
  Bytes short_data = {0x08, 0x01, 0x12, 0x20};
  short_data.resize(36, 1);
  Bytes mismatched = good;
  mismatched.back() ^= 1;  // public half no longer that of the seed
  Bytes truncated(good.begin(), good.end() - 1);
  for (const auto& bad : {wrong_type, short_data, mismatched, truncated, Bytes{}})
    EXPECT_FALSE(Keypair::from_protobuf(bad));
}

TEST(Identity, PublicKeyDecoding) {
  auto key = Keypair::from_seed(seed_of(2));
  auto decoded = decode_public_key(key.public_key_protobuf());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, key.public_key());
  Bytes rsa = key.public_key_protobuf();
  rsa[1] = 0x00;
  EXPECT_FALSE(decode_public_key(rsa));
  // Well-formed protobuf of the right type, but with a one-byte key.
  EXPECT_FALSE(decode_public_key(Bytes{0x08, 0x01, 0x12, 0x01, 0x00}));
}

}  // namespace
}  // namespace zurera::platform::libp2p
