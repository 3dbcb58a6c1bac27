// ChaCha20-Poly1305 (RFC 8439) and AES-256-GCM against published vectors,
// and what a tampered message does.
#include "platform/crypto/aead.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/crypto/tests/hex_bytes.hpp"

namespace zurera::platform::crypto {
namespace {

using test::hex;
using test::hex_fixed;

// One known answer, with every byte string as hex text. The sealed text is 32 digits longer than
// the plaintext, for the 16-byte tag: 120 against 152 digits in the GCM entry.
struct AeadVector {
  const char* name;
  AeadAlgorithm algorithm;
  const char* key;
  const char* nonce;
  const char* associated_data;
  const char* plaintext;
  const char* sealed;  // ciphertext then tag
};

// One entry per algorithm, so the loops below cover both. Entry 0 must stay the ChaCha20-Poly1305
// one, because the first test also passes it to chacha20_poly1305_seal.
const AeadVector kVectors[] = {
    {"RFC 8439 2.8.2", AeadAlgorithm::chacha20_poly1305,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
     "50515253c0c1c2c3c4c5c6c7",
     // "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen
     // would be it."
     "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c6"
     "4206f6666"
     "657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f756c642"
     "062652069"
     "742e",
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0"
     "a9e060b29"
     "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26"
     "586cec64b"
     "6116"
     "1ae10b594f09e26a7e902ecbd0600691"},
    {"GCM test case 16", AeadAlgorithm::aes_256_gcm,
     "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf"
     "5aa0de657ba"
     "637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6"
     "393ba7a0abc"
     "c9f662"
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aead, PublishedVectorsSealAndOpen) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto key = hex_fixed<32>(v.key);
    auto nonce = hex_fixed<12>(v.nonce);
    auto ad = hex(v.associated_data);
    auto plaintext = hex(v.plaintext);
    // Compared as text, so the vectors must be in lower case, as to_hex writes.
    EXPECT_EQ(to_hex(aead_seal(v.algorithm, key, nonce, plaintext, ad)), v.sealed);
    auto opened = aead_open(v.algorithm, key, nonce, hex(v.sealed), ad);
    // Stops here on failure, as the next line dereferences the result.
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plaintext);
  }
  // The function bound to one algorithm must give the same output as the general one.
  auto key = hex_fixed<32>(kVectors[0].key);
  auto nonce = hex_fixed<12>(kVectors[0].nonce);
  EXPECT_EQ(to_hex(chacha20_poly1305_seal(key, nonce, hex(kVectors[0].plaintext),
                                          hex(kVectors[0].associated_data))),
            kVectors[0].sealed);
}

// Changes one input at a time and keeps the others right, so each refusal can be put down to that
// change. One cipher object serves nearly all the attempts, which lets the end of the loop check
// that failures leave nothing behind.
TEST(Aead, EveryTamperIsRefused) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    AeadCipher cipher(v.algorithm, hex_fixed<32>(v.key));
    auto nonce = hex_fixed<12>(v.nonce);
    auto ad = hex(v.associated_data);
    auto sealed = hex(v.sealed);

    // First byte, middle, first tag byte and last tag byte. For the 130-byte ChaCha20 message
    // these are 0, 65, 114 and 129, so both ciphertext and tag are covered.
    for (std::size_t at :
         {std::size_t{0}, sealed.size() / 2, sealed.size() - kAeadTagSize, sealed.size() - 1}) {
      auto bad = sealed;
      bad[at] ^= 0x01;
      EXPECT_FALSE(cipher.open(nonce, bad, ad)) << "flipped byte " << at;
    }
    auto bad_ad = ad;
    bad_ad[0] ^= 0x01;
    EXPECT_FALSE(cipher.open(nonce, sealed, bad_ad));
    // Leaving the associated data out must fail just as changing it does.
    EXPECT_FALSE(cipher.open(nonce, sealed, {}));
    auto bad_nonce = nonce;
    bad_nonce[11] ^= 0x01;
    EXPECT_FALSE(cipher.open(bad_nonce, sealed, ad));
    // One byte shorter than a tag, so there is no ciphertext length to work out: 15 - 16 would
    // wrap round in std::size_t.
    EXPECT_FALSE(cipher.open(nonce, ByteView(sealed).first(kAeadTagSize - 1), ad));
    EXPECT_FALSE(AeadCipher(v.algorithm, AeadKey{}).open(nonce, sealed, ad));

    // A failed open leaves the object usable for the next message.
    auto opened = cipher.open(nonce, sealed, ad);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, hex(v.plaintext));
  }
}

TEST(Aead, FailedOpenIntoZeroesTheBuffer) {
  AeadCipher cipher(AeadAlgorithm::chacha20_poly1305, AeadKey{1});
  AeadNonce nonce{};
  auto sealed = cipher.seal(nonce, as_bytes("secret text"));
  // Damages the last tag byte only; the ciphertext itself is still right.
  sealed.back() ^= 0x01;
  // Filled with 0x55 beforehand, so zeroes found afterwards must have been written by open_into.
  Bytes out(sealed.size() - kAeadTagSize, 0x55);
  EXPECT_FALSE(cipher.open_into(nonce, sealed, {}, out));
  EXPECT_EQ(out, Bytes(out.size(), 0));
}

// Two long-lived objects with the same key play the two ends of a connection. Each message is
// sealed and opened inside a single buffer, so input and output overlap completely.
TEST(AeadCipher, ReusedObjectSealsManyMessagesInPlace) {
  for (auto algorithm : {AeadAlgorithm::chacha20_poly1305, AeadAlgorithm::aes_256_gcm}) {
    AeadCipher sender(algorithm, AeadKey{7});
    AeadCipher receiver(algorithm, AeadKey{7});
    for (std::uint64_t counter = 0; counter < 40; ++counter) {
      AeadNonce nonce{};
      // The counter fills bytes 4 to 11 and the first four stay zero, giving each message its own
      // nonce.
      std::memcpy(nonce.data() + 4, &counter, sizeof counter);
      // Lengths run from 0 to 39 * 37 = 1443 bytes, mostly not multiples of a cipher block.
      Bytes message(counter * 37, static_cast<std::uint8_t>(counter));  // 0 bytes first

      Bytes frame = message;
      // Room for the tag has to exist before sealing; the plaintext stays at the front.
      frame.resize(message.size() + kAeadTagSize);
      sender.seal_into(nonce, ByteView(frame).first(message.size()), {}, frame);
      // Sealing the same message again under the same nonce must match, so the call before left no
      // state behind.
      EXPECT_EQ(frame, sender.seal(nonce, message));

      ASSERT_TRUE(receiver.open_into(nonce, frame, {}, std::span(frame).first(message.size())));
      // Compares the message part only, since the tag still follows it in the frame.
      EXPECT_TRUE(std::equal(message.begin(), message.end(), frame.begin()));
    }
  }
}

}  // namespace
}  // namespace zurera::platform::crypto
