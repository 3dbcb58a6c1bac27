// Varints, base58btc, peer ids and multiaddresses: known vectors both ways
// and the inputs each decoder must refuse.
#include <gtest/gtest.h>

#include "platform/libp2p/base58.hpp"
#include "platform/libp2p/multiaddr.hpp"
#include "platform/libp2p/peer_id.hpp"
#include "platform/libp2p/varint.hpp"

namespace zurera::platform::libp2p {
namespace {

// Turns two digits at a time into a byte, so "ac02" gives 0xac 0x02. A last odd digit is dropped
// silently, and std::stoi throws on text that is not a number; test vectors need an even count.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Used by the peer id and multiaddress tests, which also spell out its 38 bytes in hex. Changing
// it means changing those vectors too.
constexpr std::string_view kSeedOnePeer = "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5";

TEST(Varint, KnownEncodingsRoundTripAndEveryPrefixIsIncomplete) {
  struct Case {
    std::uint64_t value;
    std::string_view bytes;
  };
  // Seven bits per byte, lowest group first, with the top bit set while more follow. 300 is 2 *
  // 128 + 44, so 44 with the top bit gives ac and then comes 02. The last case is the largest
  // value that fits in nine bytes.
  for (auto c : {Case{0, "00"}, Case{1, "01"}, Case{127, "7f"}, Case{128, "8001"}, Case{300, "ac02"},
                 Case{16384, "808001"}, Case{(1ull << 63) - 1, "ffffffffffffffff7f"}}) {
    Bytes encoded;
    append_varint(encoded, c.value);
    EXPECT_EQ(encoded, hex(c.bytes)) << c.value;
    auto decoded = decode_varint(encoded);
    ASSERT_EQ(decoded.status, VarintDecode::Status::kOk);
    EXPECT_EQ(decoded.value, c.value);
    EXPECT_EQ(decoded.length, encoded.size());
    // Starts at length 0: an empty input is incomplete, not invalid, so a reader can tell "wait
    // for more" from "give up".
    for (std::size_t n = 0; n < encoded.size(); ++n)
      EXPECT_EQ(decode_varint(BytesView(encoded).first(n)).status, VarintDecode::Status::kIncomplete);
  }
}

TEST(Varint, RefusesOverlongAndNonMinimalForms) {
  // The first two are 0 and 127 padded to two bytes, which would give one number several
  // encodings. The third runs to ten bytes. The last has nine bytes that all announce another, and
  // must be invalid at once, not incomplete.
  for (auto bad : {"8000", "ff00", "ffffffffffffffffff01", "808080808080808080"})
    EXPECT_EQ(decode_varint(hex(bad)).status, VarintDecode::Status::kInvalid) << bad;
}

TEST(Base58, KnownVectorsAndLeadingZeros) {
  struct Case {
    std::string_view bytes_hex;
    std::string_view text;
  };
  // Each leading zero byte becomes one '1', because a plain number conversion would lose it:
  // 000001 gives "11" for the two zeros and '2' for the value 1.
  for (auto c :
       {Case{"", ""}, Case{"00", "1"}, Case{"000001", "112"},
        Case{"68656c6c6f20776f726c64", "StV1DL6CwTryKyV"}, Case{"ffffffffffffffffffff", "FPBt6CHo3fovdL"}}) {
    EXPECT_EQ(base58_encode(hex(c.bytes_hex)), c.text);
    auto decoded = base58_decode(c.text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, hex(c.bytes_hex));
  }
  for (auto bad : {"0", "O", "I", "l", "abc+", "\xc3\xa9"}) EXPECT_FALSE(base58_decode(bad)) << bad;
}

TEST(PeerId, ParsesTheEd25519IdentityForm) {
  auto id = PeerId::parse(kSeedOnePeer);
  ASSERT_TRUE(id) << id.error();
  // 00 marks the identity form and 24 is the length 36: four bytes of protobuf framing and the
  // 32-byte key. Dropping the first two bytes gives the public key message expected below.
  EXPECT_EQ(id->bytes(), hex("0024080112208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c"));
  EXPECT_EQ(id->to_string(), kSeedOnePeer);
  EXPECT_EQ(*id->inlined_public_key(),
            hex("080112208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c"));
  auto same = PeerId::from_public_key_protobuf(*id->inlined_public_key());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *id);
}

TEST(PeerId, AcceptsSha256FormAndRefusesOthers) {
  auto sha = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(sha) << sha.error();
  // A hash cannot be turned back into its key, so there is nothing to return here, unlike the
  // identity form.
  EXPECT_FALSE(sha->inlined_public_key());
  EXPECT_FALSE(PeerId::parse(""));
  EXPECT_FALSE(PeerId::parse("12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH"));  // truncated
  EXPECT_FALSE(PeerId::from_bytes(hex("1303010203")));                                 // unknown hash code
  EXPECT_FALSE(PeerId::from_bytes(hex("120301020304")));  // SHA-256 needs 32 bytes
  EXPECT_FALSE(PeerId::from_public_key_protobuf(Bytes(43, 1)));
}

TEST(Multiaddr, TextAndBinaryFormsRoundTrip) {
  struct Case {
    std::string text;
    std::string_view bytes_hex;
  };
  std::string p2p = "/p2p/" + std::string(kSeedOnePeer);
  // Each component is a varint code and its value, with a length in between where the size varies.
  // 04 7f000001 is the address, 06 0fa1 is TCP port 4001 (15 * 256 + 161). The /p2p code 421 takes
  // two bytes, a5 03, followed by the length 26, which is 38.
  for (const auto& c :
       {Case{"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"}, Case{"/ip4/0.0.0.0/tcp/0", "04000000000600 00"},
        Case{"/dns4/example.com/tcp/80", "360b6578616d706c652e636f6d060050"},
        Case{"/ip6/::1/tcp/1", "2900000000000000000000000000000001060001"},
        Case{"/ip4/1.2.3.4/tcp/5" + p2p,
             "0401020304060005a503260024080112208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6"
             "f5c"}}) {
    std::string bytes_hex(c.bytes_hex);
    std::erase(bytes_hex, ' ');
    auto addr = Multiaddr::parse(c.text);
    ASSERT_TRUE(addr) << c.text << ": " << addr.error();
    EXPECT_EQ(addr->to_string(), c.text);
    EXPECT_EQ(addr->to_bytes(), hex(bytes_hex)) << c.text;
    auto back = Multiaddr::from_bytes(hex(bytes_hex));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *addr);
  }
  // The older spelling /ipfs/ must parse to the same peer component as /p2p/.
  auto with_peer = Multiaddr::parse("/ip4/1.2.3.4/tcp/5/ipfs/" + std::string(kSeedOnePeer));
  ASSERT_TRUE(with_peer);
  EXPECT_EQ(with_peer->peer_id()->to_string(), kSeedOnePeer);
  EXPECT_EQ(with_peer->without_p2p().to_string(), "/ip4/1.2.3.4/tcp/5");
  EXPECT_EQ(with_peer->tcp_port(), 5);
}

TEST(Multiaddr, RefusesMalformedText) {
  // Covers missing values, empty components, a trailing slash, numbers out of range, a leading
  // zero in an octet, and protocols or peer ids that are not recognised.
  for (const auto* bad : {"", "/", "ip4/1.2.3.4", "/ip4/256.0.0.1", "/ip4/1.2.3", "/ip4/01.2.3.4",
                          "/ip4/1.2.3.4/", "/ip4/1.2.3.4/tcp", "/tcp/70000", "/tcp/-1", "/tcp/ 1", "/udp/1",
                          "/dns4/", "/dns4/a b", "/p2p/xyz", "/ip6/1.2.3.4", "//ip4/1.2.3.4"})
    EXPECT_FALSE(Multiaddr::parse(bad)) << bad;
}

TEST(Multiaddr, RefusesMalformedBinary) {
  // Mostly cut short: a code with no address, three of four address bytes, TCP without a port, a
  // name announcing 5 bytes with 3 present. ff01 is a well-formed varint, 255, but no known
  // protocol, and the a503 case has a body that is no peer id.
  for (auto bad : {"", "04", "047f0000", "047f00000106", "ff01", "3605616263", "a50303010203", "0480"})
    EXPECT_FALSE(Multiaddr::from_bytes(hex(bad))) << bad;
}

TEST(Multiaddr, SortsByBinaryForm) {
  // Sorting the text would give the opposite of both results, since "10" comes before "9" and
  // "/dns4" before "/ip4".
  auto a = *Multiaddr::parse("/ip4/10.0.0.1/tcp/2");
  auto b = *Multiaddr::parse("/ip4/9.0.0.1/tcp/1");
  auto c = *Multiaddr::parse("/dns4/a/tcp/1");
  EXPECT_LT(b, a);  // same code, smaller address bytes
  EXPECT_LT(a, c);  // ip4 (4) before dns4 (54)
}

}  // namespace
}  // namespace zurera::platform::libp2p
