// The room key scheme against vectors computed independently (Python's
// cryptography package: X25519, ChaCha20-Poly1305, hashlib), recorded here.
#include "p2p_proxy/room_keys.hpp"

#include <gtest/gtest.h>

#include "p2p_proxy/room_key_cache.hpp"
#include "peer/tests/support/tx_db_fixture.hpp"
#include "platform/crypto/hex.hpp"
#include "tx_db/key_records.hpp"

// Designated initialisers name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zurera {
namespace {

namespace crypto = platform::crypto;

// Follows the steps from a room's shared secret to an encrypted payload, with fixed inputs and
// recorded outputs. A membership gives the room id and secret, these give a root, the root gives a
// static X25519 pair, and that pair with the other side's ephemeral key gives a session key for
// one request id. Payloads are sealed under associated data that names request, path and room. The
// later tests cover what surrounds the scheme: parsing an advertised key, keeping the pair in the
// database and caching it in memory. They reuse the recorded public keys, so a changed derivation
// fails in several tests at once.
constexpr std::string_view kRoomToken = "tok-abc";
constexpr std::string_view kRoom = "0b9f31c5403adf5a5676eafcf2ed391dec857be4b8d54e9ae0923a3d10f86e47";
constexpr std::string_view kRoot = "d06433fae8dfbeac8dc4c0dcf222537f7abc28bade303a17d1eac6c28be99c29";
constexpr std::string_view kStaticSk = "f9a1dc86917466144b6586f491ec1d07f4a526bf3306fd4c893c07c44a2289f8";
constexpr std::string_view kStaticPk = "a6a14e44fa95600b1c40f066f7b70f96c13da069aee116be9b93dd0c18a66c65";
constexpr std::string_view kEphPk = "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
constexpr std::string_view kSession = "14aac178529651767510e5c46e85ad3a70a1c3abb60c254858472dad296f5a75";
constexpr std::string_view kReq = "p2p_00000000-0000-4000-8000-000000000001";
constexpr std::string_view kPath = "/v1/chat/completions";
// Nonce 00..0b; plaintext {"model":"m","messages":[]} under (req, path, room).
constexpr std::string_view kCiphertext =
    "38a75893939fb013acc075679ec74000a1c6d16e1b5954d7c20ec9da39cf002c8e2a34fd4bc00401c55ff4";
// Nonce 00..0b; plaintext "data: piece five\n" under (req, path#chunk/5, room).
constexpr std::string_view kChunk5 = "27e4419dcddaac58f3817d65d48c5b00d89636adf2d95815454a5884d6f0541ed2";
// Cluster c1 with password pw: secret "c1:pw", room id "c1".
constexpr std::string_view kClusterPk = "a2effb1a0a5282beaedd0e284b0ac0573ce7132b786b0d72c29a741d8f584c1d";

// The result is taken without a check, so pass only well-formed hex with an even number of digits.
Bytes hex_bytes(std::string_view text) {
  return crypto::from_hex(text).value();
}
std::string hex_of(ByteView bytes) {
  return crypto::to_hex(bytes);
}
// Fixed so that the recorded ciphertexts can be opened; encrypt_payload takes no nonce and returns
// the one it used.
Bytes nonce_0_to_11() {
  return Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
}

// Index 0 holds 1 and index 31 holds 32. The key agreement test uses it as an X25519 secret whose
// public half is kEphPk; the payload test uses the same bytes directly as the session key.
SecretKey32 ephemeral_1_to_32() {
  crypto::FixedBytes<32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return SecretKey32::take(bytes);
}

ClientConfig swarm_config() {
  ClientConfig config;
  config.swarms.push_back(SwarmMembership{.swarm_id = "s1", .p2p_token = std::string(kRoomToken)});
  return config;
}

TEST(RoomKeys, LabelsHaveTheirFixedLengths) {
  EXPECT_EQ(kRoomRootLabel.size(), 19u);
  EXPECT_EQ(kRoomStaticLabel.size(), 13u);
  EXPECT_EQ(kSessionKeyLabel.size(), 21u);
  EXPECT_EQ(kAadPrefix.size(), 8u);
}

TEST(RoomKeys, KnownAnswersFromTokenToSessionKeyAndPayload) {
  const ClientConfig config = swarm_config();
  // The swarm is asked for by its id s1, but the room id that comes back is a 64-digit text, and
  // that text is what the later steps take as the room.
  EXPECT_EQ(resolve_proxy_room_id(config, std::nullopt, "s1"), std::string(kRoom));
  const auto secret = room_secret_for(config, kRoom);
  ASSERT_EQ(secret, std::string(kRoomToken));

  const SecretKey32 root = derive_room_root(*secret, kRoom);
  EXPECT_EQ(hex_of(root.view()), kRoot);
  const RoomKeyPair room = derive_room_keypair(root);
  EXPECT_EQ(hex_of(room.secret_key.view()), kStaticSk);
  EXPECT_EQ(hex_of(room.public_key), kStaticPk);

  // Consumer (ephemeral secret, room public) and provider (room secret,
  // ephemeral public) reach the recorded session key.
  const SecretKey32 ephemeral = ephemeral_1_to_32();
  const PublicKey32 ephemeral_pk = crypto::x25519_public_key(ephemeral.bytes());
  EXPECT_EQ(hex_of(ephemeral_pk), kEphPk);
  // Both sides must pass the same request id and room. X25519 gives them the same shared value
  // from opposite halves of the two pairs, which is why the two results can be compared with one
  // constant.
  auto consumer = agree_session_key(ephemeral, room.public_key, kReq, kRoom);
  auto provider = agree_session_key(room.secret_key, ephemeral_pk, kReq, kRoom);
  ASSERT_TRUE(consumer && provider);
  EXPECT_EQ(hex_of(consumer->view()), kSession);
  EXPECT_EQ(hex_of(provider->view()), kSession);

  auto opened = decrypt_payload(*provider, kReq, kPath, kRoom, nonce_0_to_11(), hex_bytes(kCiphertext));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), R"({"model":"m","messages":[]})");

  // A reply piece opens only under its own seq's context.
  auto five = decrypt_payload(*consumer, kReq, format_chunk_request_id(kPath, 5), kRoom, nonce_0_to_11(),
                              hex_bytes(kChunk5));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(std::string(five->begin(), five->end()), "data: piece five\n");
  // Same key, nonce and ciphertext as for piece 5; only the number in the associated data differs,
  // and that alone makes the tag check fail.
  auto four = decrypt_payload(*consumer, kReq, format_chunk_request_id(kPath, 4), kRoom, nonce_0_to_11(),
                              hex_bytes(kChunk5));
  ASSERT_FALSE(four);
  EXPECT_TRUE(four.error().starts_with("decrypt: ")) << four.error();

  ClientConfig clusters;
  clusters.clusters.push_back(ClusterMembership{.cluster_id = "c1", .cluster_password = "pw"});
  const SecretKey32 cluster_root = derive_room_root(*room_secret_for(clusters, "c1"), "c1");
  EXPECT_EQ(hex_of(derive_room_keypair(cluster_root).public_key), kClusterPk);
}

TEST(RoomKeys, AssociatedDataAndPayloadRefusals) {
  EXPECT_EQ(proxy_aad("r1", "/v1/chat/completions", "c1"), "zurera:v1|r1|/v1/chat/completions|c1");
  // Fields are joined as they stand: the bar inside a|b stays, and the empty path leaves two bars
  // side by side.
  EXPECT_EQ(proxy_aad("a|b", "", "c"), "zurera:v1|a|b||c");
  EXPECT_EQ(format_chunk_request_id("/v1/chat/completions", 7), "/v1/chat/completions#chunk/7");
  EXPECT_EQ(format_chunk_request_id("/p", 0), "/p#chunk/0");

  const SecretKey32 key = ephemeral_1_to_32();
  const EncryptedPayload empty = encrypt_payload(key, "r", "/p", "room", {});
  EXPECT_EQ(empty.nonce.size(), 12u);
  // ChaCha20-Poly1305 keeps the text's length and adds a 16-byte tag, so an empty text seals to
  // the tag alone.
  EXPECT_EQ(empty.ciphertext.size(), 16u);
  auto opened = decrypt_payload(key, "r", "/p", "room", empty.nonce, empty.ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  const Bytes text = {'h', 'i'};
  const EncryptedPayload sealed = encrypt_payload(key, "r", "/p", "room", text);
  Bytes tampered = sealed.ciphertext;
  // One flipped bit is enough, since the tag covers the whole ciphertext.
  tampered[0] ^= 1;
  const struct {
    Bytes nonce;
    Bytes ciphertext;
    // The path given when opening. The text was sealed under /p, so /q builds other associated
    // data and fails although key, nonce and ciphertext are right. The 15-byte ciphertext fails
    // because it is shorter than a tag.
    std::string_view aad_b;
    std::string_view error_start;
  } cases[] = {
      {Bytes(11, 0), sealed.ciphertext, "/p", "invalid nonce length"},
      {Bytes(13, 0), sealed.ciphertext, "/p", "invalid nonce length"},
      {sealed.nonce, sealed.ciphertext, "/q", "decrypt: "},
      {sealed.nonce, tampered, "/p", "decrypt: "},
      {sealed.nonce, Bytes(15, 0), "/p", "decrypt: "},
  };
  for (const auto& c : cases) {
    auto got = decrypt_payload(key, "r", c.aad_b, "room", c.nonce, c.ciphertext);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << got.error();
  }
}

// Clusters are looked at before swarms. Within a cluster a password that is set beats room_secret,
// even when it is empty: empty-pw has room_secret rs and still gives "empty-pw:", while rs-only
// has no password set and gives "rs-only:rs". With neither, the id and a colon remain.
TEST(RoomKeys, RoomSecretLookupOrder) {
  ClientConfig config;
  config.clusters.push_back(
      ClusterMembership{.cluster_id = "both", .room_secret = "rs", .cluster_password = "pw"});
  config.clusters.push_back(ClusterMembership{.cluster_id = "none"});
  config.clusters.push_back(ClusterMembership{.cluster_id = "rs-only", .room_secret = "rs"});
  config.clusters.push_back(
      ClusterMembership{.cluster_id = "empty-pw", .room_secret = "rs", .cluster_password = ""});
  config.clusters.push_back(ClusterMembership{.cluster_id = "s1"});
  config.swarms.push_back(SwarmMembership{.swarm_id = "s1", .p2p_token = "t1"});
  // This swarm can be found in two ways, by its id s2 and by the room id kRoom. Another test gets
  // the same kRoom for a swarm called s1 with this token, so the room id follows the token and not
  // the swarm's id.
  config.swarms.push_back(SwarmMembership{.swarm_id = "s2", .p2p_token = std::string(kRoomToken)});
  // Room ids are compared exactly, so the upper-case form of a known room finds nothing.
  std::string upper(kRoom);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string room;
    std::optional<std::string> secret;
  } cases[] = {
      {"both", "both:pw"},
      {"none", "none:"},
      {"rs-only", "rs-only:rs"},
      {"empty-pw", "empty-pw:"},
      {"s1", "s1:"},  // a cluster wins over a swarm of the same id
      {"s2", std::string(kRoomToken)},
      {std::string(kRoom), std::string(kRoomToken)},
      {upper, std::nullopt},
      {"other", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(room_secret_for(config, c.room), c.secret) << c.room;

  // A given cluster id is returned as it is, ahead of the swarm and without a membership for it:
  // c9 is not in the config. A swarm id must belong to a membership, or there is no room.
  EXPECT_EQ(resolve_proxy_room_id(config, "c9", "s1"), "c9");
  EXPECT_EQ(resolve_proxy_room_id(config, std::nullopt, "s9"), std::nullopt);
  EXPECT_EQ(resolve_proxy_room_id(config, std::nullopt, std::nullopt), std::nullopt);
}

TEST(RoomKeys, ProviderKeyText) {
  std::string upper(kStaticPk);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Surrounding white space is dropped and upper-case digits are accepted, unlike in the room id
  // lookup.
  auto parsed = parse_provider_static_pk("  " + upper + "\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(hex_of(*parsed), kStaticPk);
  const struct {
    std::string text;
    // The hex is decoded before the length is checked. 62 digits decode to 31 bytes and get the
    // length error, while 63 digits cannot be decoded and get the hex error.
    std::string error_start;
  } cases[] = {
      {std::string(kStaticPk.substr(0, 62)), "provider static public key must be 32 bytes"},
      {std::string(kStaticPk.substr(0, 63)), "invalid provider pk hex: "},
      {"zz" + std::string(kStaticPk.substr(2)), "invalid provider pk hex: "},
  };
  for (const auto& c : cases) {
    auto got = parse_provider_static_pk(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << got.error();
  }
}

class RoomKeyStore : public test::TxDbTest {};

TEST_F(RoomKeyStore, TheStoredPairIsTheDerivedOneAndReplacesAnyOther) {
  const SecretKey32 root = derive_room_root(kRoomToken, kRoom);
  const std::string room(kRoom);
  // The record is 64 bytes, the public key first and then the secret key.
  const std::string expected_blob = std::string(kStaticPk) + std::string(kStaticSk);
  const struct {
    std::optional<Bytes> stored;
  } cases[] = {{std::nullopt}, {Bytes(63, 7)}, {Bytes(64, 7)}, {hex_bytes(expected_blob)}};
  // The cases share one database, so their order matters: the first needs a room with no record
  // yet. The next two overwrite the pair just stored, once with a record of the wrong length and
  // once with one of the right length but wrong content.
  for (const auto& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(room_key_record_put(db(), room, *c.stored));
    }
    auto pair = room_static_keypair(db(), room, root);
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(hex_of(pair->public_key), kStaticPk);
    auto blob = room_key_record_get(db(), room);
    // The outer check is for a failed read, the inner one for a missing record.
    ASSERT_TRUE(blob && *blob);
    EXPECT_EQ(hex_of(**blob), expected_blob);
  }

  const ClientConfig config = swarm_config();
  // An advertised key that cannot be parsed is no error here: the key is derived from the room's
  // secret instead.
  auto derived = resolve_provider_static_key(db(), config, room, std::string("not hex"));
  ASSERT_TRUE(derived);
  EXPECT_EQ(hex_of(*derived), kStaticPk);
  // A readable advertised key wins over the derived one, even when they differ: this one belongs
  // to cluster c1, not to this room.
  auto advertised = resolve_provider_static_key(db(), config, room, std::string(kClusterPk));
  ASSERT_TRUE(advertised);
  EXPECT_EQ(hex_of(*advertised), kClusterPk);
  // With no advertised key and no membership there is nothing to derive from, so the call fails.
  auto missing = resolve_provider_static_key(db(), config, "unknown-room", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing room secret");
}

// The cache hands out the keys the scheme derives, the same object while the
// secret stays, new keys when the password changes, and none once the
// membership is gone (its entry dropped with it).
TEST(RoomKeyCacheTest, KeysFollowTheSecretAndGoWithTheMembership) {
  RoomKeyCache cache;
  const auto swarm = cache.keys_for(swarm_config(), std::string(kRoom));
  ASSERT_TRUE(swarm);
  EXPECT_EQ(hex_of(swarm->root.view()), kRoot);
  EXPECT_EQ(hex_of(swarm->pair.public_key), kStaticPk);
  EXPECT_EQ(hex_of(swarm->pair.secret_key.view()), kStaticSk);
  EXPECT_EQ(cache.keys_for(swarm_config(), std::string(kRoom)), swarm);

  ClientConfig config = swarm_config();
  config.clusters.push_back(ClusterMembership{.cluster_id = "c1", .cluster_password = "pw"});
  const auto cluster = cache.keys_for(config, "c1");
  ASSERT_TRUE(cluster);
  EXPECT_EQ(hex_of(cluster->pair.public_key), kClusterPk);
  // keys_for turned the password into this same root, so a lookup by root finds the entry already
  // made.
  EXPECT_EQ(cache.keys_for_root("c1", derive_room_root("c1:pw", "c1")), cluster);
  EXPECT_EQ(cache.size(), 2u);

  config.clusters[0].cluster_password = "other";
  const auto changed = cache.keys_for(config, "c1");
  ASSERT_TRUE(changed);
  EXPECT_NE(changed, cluster);
  EXPECT_EQ(hex_of(changed->root.view()), hex_of(derive_room_root("c1:other", "c1").view()));
  EXPECT_EQ(hex_of(changed->pair.public_key), hex_of(derive_room_keypair(changed->root).public_key));
  // The new keys took the place of the old ones under c1; the swarm's entry is the other one
  // counted.
  EXPECT_EQ(cache.size(), 2u);

  // Leaving the swarm drops its keys at the next lookup, of any room.
  config.swarms.clear();
  EXPECT_EQ(cache.keys_for(config, "c1"), changed);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.keys_for(config, std::string(kRoom)));
  // A root that no membership gives any more goes too.
  cache.keys_for_root("c1", derive_room_root("c1:stale", "c1"));
  config.clusters.clear();
  // keys_for_root is given no config and so cannot tell that a membership has ended; retain
  // compares the entries with the config and drops those without one.
  cache.retain(config);
  EXPECT_EQ(cache.size(), 0u);
}

// Once the database is known to hold the room's pair, the request paths get
// it without a store read; a record written since makes it unknown again.
TEST_F(RoomKeyStore, AKnownPairIsAnsweredWithoutTheStore) {
  const SecretKey32 root = derive_room_root(kRoomToken, kRoom);
  const std::string room(kRoom);
  EXPECT_FALSE(known_room_static_keypair(db(), room, root));
  // This call stores the pair and also makes it known; before it, the lookup above has nothing to
  // answer with.
  ASSERT_TRUE(room_static_keypair(db(), room, root));
  const auto known = known_room_static_keypair(db(), room, root);
  ASSERT_TRUE(known);
  EXPECT_EQ(hex_of(known->public_key), kStaticPk);
  // The answer is tied to the root as well as the room, so a changed token does not get the old
  // pair.
  EXPECT_FALSE(known_room_static_keypair(db(), room, derive_room_root("another token", kRoom)));

  ASSERT_TRUE(room_key_record_put(db(), room, Bytes(64, 7)));
  EXPECT_FALSE(known_room_static_keypair(db(), room, root));
  // The full call puts the derived pair back over the foreign record, and from then on the pair is
  // known again.
  ASSERT_TRUE(room_static_keypair(db(), room, root));
  EXPECT_TRUE(known_room_static_keypair(db(), room, root));
}

}  // namespace
}  // namespace zurera
