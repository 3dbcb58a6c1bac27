// X25519 (RFC 7748) and Ed25519 (RFC 8032) against published vectors.
#include <gtest/gtest.h>

#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/tests/hex_bytes.hpp"
#include "platform/crypto/x25519.hpp"

namespace zurera::platform::crypto {
namespace {

using test::hex;
using test::hex_fixed;

// Checks the bare function from scalar and u-coordinate to output, with fixed inputs and no key
// generation.
TEST(X25519, Rfc7748ScalarMultiplication) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The u-coordinate has its top bit set, which must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto shared = x25519_shared_secret(hex_fixed<32>(c.scalar), hex_fixed<32>(c.u));
    // The error text is printed if the exchange is refused, and the test stops before the
    // dereference below.
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(to_hex(*shared), c.out);
  }
}

// Runs a whole exchange from two fixed secrets: derive both public keys, then combine each secret
// with the other side's public key. Both routes must reach the published value.
TEST(X25519, Rfc7748DiffieHellman) {
  auto alice =
      x25519_key_pair(hex_fixed<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob =
      x25519_key_pair(hex_fixed<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(to_hex(alice.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob.public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = x25519_shared_secret(alice.secret_key, bob.public_key);
  auto ba = x25519_shared_secret(bob.secret_key, alice.public_key);
  // Both results are dereferenced below, so both must hold a value.
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(to_hex(*ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);
  // A loaded key gives the same public key and, used again and again, the same secret.
  const X25519PrivateKey loaded(alice.secret_key);
  EXPECT_EQ(loaded.public_key(), alice.public_key);
  // Compares whole results, not just the bytes: an error would not equal ab. The second round
  // shows that the first left the loaded key unchanged.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(loaded.shared_secret(bob.public_key), ab);
  // The loaded-key path must refuse this input as well as the free function does.
  EXPECT_FALSE(loaded.shared_secret(X25519PublicKey{}));
}

// X25519 scalars are multiples of 8 after clamping, so a point whose order divides 8 gives an
// all-zero secret whatever our key is. Such a secret would be known to everyone, hence the
// refusal.
TEST(X25519, SmallOrderPublicKeysAreRefused) {
  auto ours = x25519_generate();
  // The text is little-endian: ec first and 7f last is 2^255 - 20, one less than p = 2^255 - 19.
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
  };
  for (const char* u : small_order) {
    // A random key of ours is enough, as the outcome does not depend on it.
    auto shared = x25519_shared_secret(ours.secret_key, hex_fixed<32>(u));
    EXPECT_FALSE(shared) << u;
  }
}

// Uses fresh keys, so it checks relations between results instead of fixed values.
TEST(X25519, GeneratedPairsAgree) {
  auto a = x25519_generate();
  auto b = x25519_generate();
  EXPECT_NE(a.secret_key, b.secret_key);
  // Deriving the public key again from the secret must give the one stored in the pair.
  EXPECT_EQ(x25519_public_key(a.secret_key), a.public_key);
  EXPECT_EQ(x25519_shared_secret(a.secret_key, b.public_key),
            x25519_shared_secret(b.secret_key, a.public_key));
  const auto c = X25519PrivateKey::generate();
  EXPECT_NE(c.public_key(), a.public_key);
  // Only the public half of c is read here, so agreement is checked by computing the secret from
  // the other side.
  EXPECT_EQ(c.shared_secret(a.public_key), x25519_shared_secret(a.secret_key, c.public_key()));
}

// Hex text of one known answer: 64 digits each for seed and public key, 128 for the signature.
struct Ed25519Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// Messages of 0, 1 and 2 bytes. The first exercises signing and verifying an empty message; the
// last is the one the tamper test alters, so it must not be empty.
const Ed25519Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe2465"
     "5141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aeeb0"
     "0d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed28dc0"
     "27beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    auto seed = hex_fixed<32>(v.seed);
    auto message = hex(v.message);
    auto pair = ed25519_key_pair(seed);
    EXPECT_EQ(to_hex(pair.public_key), v.public_key);
    auto signature = ed25519_sign(seed, message);
    // Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, so
    // they can be compared with fixed text.
    EXPECT_EQ(to_hex(signature), v.signature);
    EXPECT_TRUE(ed25519_verify(pair.public_key, message, signature));
  }
}

// Starts from a valid triple and spoils one part each time, working on copies so that the changes
// do not add up.
TEST(Ed25519, TamperedInputsFailVerification) {
  const auto& v = kRfc8032[2];
  auto public_key = hex_fixed<32>(v.public_key);
  auto message = hex(v.message);
  auto signature = hex(v.signature);

  auto flipped_signature = signature;
  // Byte 10 lies in the first half of the signature, which encodes the point R.
  flipped_signature[10] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(public_key, message, flipped_signature));

  auto flipped_message = message;
  // Turns the message af82 into 2f82.
  flipped_message[0] ^= 0x80;
  EXPECT_FALSE(ed25519_verify(public_key, flipped_message, signature));

  // A valid public key, but from another seed, so the key loads and the signature check itself
  // must fail.
  EXPECT_FALSE(ed25519_verify(hex_fixed<32>(kRfc8032[0].public_key), message, signature));

  auto short_signature = signature;
  // Leaves 63 bytes. This and the empty signature below are turned away by the length check,
  // before any key is loaded.
  short_signature.pop_back();
  EXPECT_FALSE(ed25519_verify(public_key, message, short_signature));
  EXPECT_FALSE(ed25519_verify(public_key, message, {}));
}

TEST(Ed25519, GeneratedKeySignsAndVerifies) {
  auto pair = ed25519_generate();
  // The stored public key must be the one derived from the stored seed.
  EXPECT_EQ(ed25519_public_key(pair.seed), pair.public_key);
  auto signature = ed25519_sign(pair.seed, as_bytes("lobby request"));
  // The text is passed afresh, so verification depends on its content, not on sharing a buffer.
  EXPECT_TRUE(ed25519_verify(pair.public_key, as_bytes("lobby request"), signature));
}

}  // namespace
}  // namespace zurera::platform::crypto
