/*
 * Takes the peer's Ed25519 signing key from creation on first use, through loading from stored hex
 * text, to signing proofs and lobby requests. The fixture's helpers read and write the stored seed
 * directly, so a test can compare what the key functions return with what the store holds before
 * and after. Tests of the signing and text functions alone need no database and run as plain
 * tests. A fixed seed with a known public key anchors the expected values, and the signatures are
 * checked both with the in-process verifier and with an outside tool.
 */
#include "lobby/peer_auth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "peer/tests/support/tx_db_fixture.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/hex.hpp"
#include "tx_db/key_records.hpp"

namespace zurera {
namespace {

namespace crypto = platform::crypto;
using platform::json::Uuid;

// RFC 8032, test 1: the seed and the public key it gives.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The canonical spelling, lowercase with hyphens, to which the other accepted spellings below are
// expected to reduce.
constexpr const char* kPeerId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

class PeerAuthTest : public test::TxDbTest {
 protected:
  // An absent record and a failed read both come back as nullopt, but a failed read also fails the
  // test, so it cannot pass for an empty store.
  std::optional<std::string> stored_seed() {
    auto stored = peer_auth_key_record_get(db());
    EXPECT_TRUE(stored) << stored.error();
    return stored ? *stored : std::nullopt;
  }
  // The text is written as given, even when it is no valid seed, which the damaged-seed test
  // relies on. A failed ASSERT here leaves only this helper; the calling test is marked failed but
  // carries on.
  void store_seed(const std::string& seed_hex) { ASSERT_TRUE(peer_auth_key_record_put(db(), seed_hex)); }
};

TEST_F(PeerAuthTest, FirstUseStoresOneSeedAndLaterUsesKeepIt) {
  EXPECT_FALSE(stored_seed());
  auto first = peer_auth_public_key_hex(db());
  ASSERT_TRUE(first) << first.error();
  auto seed = stored_seed();
  ASSERT_TRUE(seed);
  // A 32-byte seed takes two hex digits a byte, hence 64; the public key has the same size.
  EXPECT_EQ(seed->size(), 64u);
  EXPECT_EQ(seed->find_first_not_of("0123456789abcdef"), std::string::npos) << *seed;
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(peer_auth_public_key_hex(db()).value(), *first);
  // Equal keys alone would not show a rewrite of the record, so the stored text itself is compared
  // with what the first use left.
  EXPECT_EQ(stored_seed(), seed);
}

// Many first uses at once on an empty store: one seed is stored and every
// caller gets the key of that seed.
TEST_F(PeerAuthTest, RacingFirstUsesAgreeOnOneSeed) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes only its own element and no lock or
  // reallocation is involved.
  std::vector<std::string> keys(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop variable changes while the thread runs.
    threads.emplace_back([&, i] {
      auto key = peer_auth_public_key_hex(db());
      // An error is kept as text, so one failing caller among successful ones makes the set below
      // larger than one.
      keys[i] = key ? *key : "error: " + key.error();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u) << keys[0];
  // Deriving the key from the stored seed shows that the callers agree on the key that was kept,
  // not on one that lost the race.
  EXPECT_EQ(crypto::to_hex(crypto::ed25519_public_key(crypto::from_hex_fixed<32>(*stored_seed()).value())),
            keys[0]);
}

TEST_F(PeerAuthTest, StoredSeedFormsThatLoad) {
  // Uppercase digits, ASCII spaces, a trailing newline and a leading U+3000, a space outside
  // ASCII, are all tolerated when loading.
  for (std::string form :
       {std::string(kSeedHex),
        std::string("9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60"),
        "  " + std::string(kSeedHex) + " ", std::string(kSeedHex) + "\n", "\u3000" + std::string(kSeedHex)}) {
    store_seed(form);
    auto key = peer_auth_public_key_hex(db());
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, kPublicHex);
    EXPECT_EQ(stored_seed(), form);  // left as it was
  }
}

TEST_F(PeerAuthTest, DamagedStoredSeedFailsEveryTimeAndStays) {
  // Two layers of text: loading puts its own words in front of the message that
  // signing_key_from_hex_seed gives by itself.
  const std::string prefix = "invalid stored peer auth key: invalid signing key: ";
  struct Case {
    std::string seed;
    std::string error;
  };
  const std::string seed = kSeedHex;
  // 62 digits decode to 31 bytes and 66 digits to 33, so both fail on length. 63 digits cannot be
  // paired, and a bad digit is reported by its position counted from 0.
  for (const Case& c : {Case{seed.substr(0, 62), prefix + "expected 32-byte seed"},
                        Case{seed + "ab", prefix + "expected 32-byte seed"},
                        Case{seed.substr(0, 63), prefix + "hex text has an odd number of digits"},
                        Case{"zz" + seed.substr(2), prefix + "invalid hex digit at position 0"}}) {
    store_seed(c.seed);
    // The second round matters: had the first failure replaced the seed with a fresh one, the
    // second call would succeed.
    for (int i = 0; i < 2; ++i) {
      auto key = load_or_create_peer_auth_key(db());
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), c.error);
      auto proof = sign_peer_proof(db(), kPeerId);
      ASSERT_FALSE(proof);
      EXPECT_EQ(proof.error(), c.error);
    }
    EXPECT_EQ(stored_seed(), c.seed);
  }
}

TEST(PeerAuthKey, SeedTextErrors) {
  // Three digits are both odd in number and too short; the odd count is what gets reported, so
  // decoding comes before the length check.
  EXPECT_EQ(signing_key_from_hex_seed("abc").error().message(),
            "invalid signing key: hex text has an odd number of digits");
  EXPECT_EQ(signing_key_from_hex_seed("").error().message(), "invalid signing key: expected 32-byte seed");
  auto key = signing_key_from_hex_seed(kSeedHex);
  ASSERT_TRUE(key);
  EXPECT_EQ(crypto::to_hex(key->public_key), kPublicHex);
}

TEST_F(PeerAuthTest, ProofSignsTheCanonicalPeerIdAndTheTime) {
  store_seed(kSeedHex);
  const auto key = signing_key_from_hex_seed(kSeedHex).value();
  // Uppercase, unhyphenated, braced and urn:uuid: spellings name the same peer, so they must give
  // the same signed text.
  for (std::string form : {std::string(kPeerId), std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                           std::string("67e5504410b1426f9247bb680e5fe0c8"),
                           std::string("{67e55044-10b1-426f-9247-bb680e5fe0c8}"),
                           std::string("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")}) {
    // Read before signing and cut to whole seconds, this is a lower bound for the proof's time;
    // the 60 seconds above it leave room for a slow machine.
    const auto before = std::chrono::system_clock::now();
    auto proof = sign_peer_proof(db(), form);
    ASSERT_TRUE(proof) << form << ": " << proof.error();
    EXPECT_EQ(proof->peer_id.to_string(), kPeerId);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_GE(proof->timestamp, seconds);
    EXPECT_LE(proof->timestamp, seconds + 60);
    // An Ed25519 signature is 64 bytes, so 128 hex digits.
    EXPECT_EQ(proof->signature.size(), 128u);
    EXPECT_EQ(proof->signature.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The signature is over "{canonical id}|{seconds}".
    EXPECT_EQ(*proof, sign_pipe_joined_hex(key, proof->peer_id, proof->timestamp));
    // Joined by hand instead of with the signing code's own helper, so a changed layout fails here
    // even where the comparison above still agrees.
    const std::string text = std::string(kPeerId) + "|" + std::to_string(proof->timestamp);
    EXPECT_TRUE(crypto::ed25519_verify(key.public_key, crypto::as_bytes(text),
                                       crypto::from_hex(proof->signature).value()));

    auto pair = sign_lobby_request(db(), form);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->timestamp.find_first_not_of("0123456789"), std::string::npos) << pair->timestamp;
    EXPECT_EQ(pair->signature.size(), 128u);
  }
}

TEST_F(PeerAuthTest, BadPeerIdFailsBeforeTheStoreIsTouched) {
  // Surrounding spaces are not trimmed, unlike those around a stored seed, and the urn:uuid:
  // prefix counts only in lowercase although the hex digits may have either case.
  for (std::string bad :
       {std::string(""), " " + std::string(kPeerId), std::string(kPeerId) + " ", std::string("peer"),
        std::string("URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8")}) {
    EXPECT_FALSE(sign_peer_proof(db(), bad)) << bad;
    EXPECT_FALSE(sign_lobby_request(db(), bad)) << bad;
  }
  EXPECT_FALSE(stored_seed());  // no key was created on the way
}

TEST(PeerAuthProof, DeterministicAndWrittenWithSortedMembers) {
  const auto key = signing_key_from_hex_seed(kSeedHex).value();
  const auto id = Uuid::parse(kPeerId).value();
  const auto a = sign_pipe_joined_hex(key, id, 1700000000);
  // Ed25519 signatures have no random part, so equal input gives an equal signature, while one
  // second more gives another.
  EXPECT_EQ(a, sign_pipe_joined_hex(key, id, 1700000000));
  EXPECT_NE(a.signature, sign_pipe_joined_hex(key, id, 1700000001).signature);
  // A negative time keeps its minus sign after the separator.
  EXPECT_EQ(peer_proof_text(id, -5), std::string(kPeerId) + "|-5");
  // nlohmann::json holds object members sorted by key, which is why the written order is peer_id,
  // signature, timestamp.
  EXPECT_EQ(nlohmann::json(a).dump(), R"({"peer_id":")" + std::string(kPeerId) + R"(","signature":")" +
                                          a.signature + R"(","timestamp":1700000000})");
}

TEST(PeerAuthProof, SignedQueries) {
  const SignedRequest signed_request{"1700000000", "ab01"};
  EXPECT_EQ(signed_request_query(kPeerId, signed_request),
            std::string("peer_id=") + kPeerId + "&timestamp=1700000000&signature=ab01");
  // The separator depends on the address: "?" when there is no query yet, "&" after an existing
  // one, and nothing when the address already ends in "?". Values are percent-encoded, so "x y"
  // becomes "x%20y".
  EXPECT_EQ(append_signed_ws_query("ws://l:1/ws", signed_request),
            "ws://l:1/ws?timestamp=1700000000&signature=ab01");
  EXPECT_EQ(append_signed_ws_query("wss://l/ws?peer_id=a%20b", signed_request),
            "wss://l/ws?peer_id=a%20b&timestamp=1700000000&signature=ab01");
  EXPECT_EQ(append_signed_ws_query("ws://l/ws?", {"-1", "x y"}), "ws://l/ws?timestamp=-1&signature=x%20y");
}

// The proof checks out with OpenSSL's command-line tool, an implementation of
// Ed25519 independent of the one that signed.
TEST(PeerAuthProof, VerifiesWithOpensslPkeyutl) {
  test::TempDir dir;
  const auto key = signing_key_from_hex_seed(kSeedHex).value();
  const auto proof = sign_pipe_joined_hex(key, Uuid::parse(kPeerId).value(), 1765700000);
  const std::string text = std::string(kPeerId) + "|1765700000";
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed DER prefix and the 32 bytes.
  const auto der = crypto::from_hex("302a300506032b6570032100" + crypto::to_hex(key.public_key)).value();
  test::write_file(dir / "pub.der", std::string(der.begin(), der.end()));
  const auto signature = crypto::from_hex(proof.signature).value();
  test::write_file(dir / "sig.bin", std::string(signature.begin(), signature.end()));
  test::write_file(dir / "msg.txt", text);
  test::write_file(dir / "other.txt", std::string(kPeerId) + "|1765700001");
  auto verify = [&](const char* message) {
    // -rawin hands the tool the message itself, because Ed25519 signs the message and not a digest
    // made beforehand. The tool's output is dropped and only the exit status is used.
    const std::string command = "openssl pkeyutl -verify -pubin -keyform DER -inkey " +
                                (dir / "pub.der").string() + " -rawin -in " + (dir / message).string() +
                                " -sigfile " + (dir / "sig.bin").string() + " >/dev/null 2>&1";
    return std::system(command.c_str());
  };
  EXPECT_EQ(verify("msg.txt"), 0);
  // A missing tool would also give a nonzero status; the zero for msg.txt just above rules that
  // out, so this result means the signature did not match the later time.
  EXPECT_NE(verify("other.txt"), 0);
}

}  // namespace
}  // namespace zurera
