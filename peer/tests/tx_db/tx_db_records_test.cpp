// The stored byte form of the nine records and their key values.
#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"
#include "tx_db/models.hpp"

namespace zurera {
namespace {

using platform::crypto::to_hex;

// Spaces and commas are dropped before parsing, so expected bytes can be written in groups, one
// per field. Bad hex fails the test but yields empty Bytes, and the caller runs on.
Bytes from_hex(std::string_view hex) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ' && c != ',') compact += c;
  }
  auto bytes = platform::crypto::from_hex(compact);
  EXPECT_TRUE(bytes) << hex;
  return bytes ? *bytes : Bytes();
}

TEST(StoredRecord, PeerRecordBytesAndKeys) {
  const PeerRecord record{"ab", 1, 2};
  // Little-endian throughout: model id 1 and version 1 as 4 bytes apiece, the text length 2 as 8
  // bytes, the text "ab", then the two times as 8 bytes apiece. That makes 8 + 8 + 2 + 8 + 8 = 34.
  const Bytes expected = from_hex(
      "01 00 00 00 01 00 00 00, 02 00 00 00 00 00 00 00, 61 62, 01 00 00 00 00 00 00 00, 02 00 00 00 00 00 "
      "00 00");
  ASSERT_EQ(expected.size(), 34u);
  EXPECT_EQ(tx_db::encode(record), expected);
  EXPECT_EQ(tx_db::primary_key(record), from_hex("6162"));
  auto secondary = tx_db::secondary_keys(record);
  ASSERT_EQ(secondary.size(), 1u);
  EXPECT_EQ(*secondary[0].first, "1_1_last_seen_unix");
  // The index key holds the number big-endian, the reverse of its stored form, so that keys
  // compared byte by byte sort by time.
  EXPECT_EQ(secondary[0].second, from_hex("0000000000000002"));
  EXPECT_EQ(tx_db::decode<PeerRecord>(expected), record);
}

TEST(StoredRecord, PeerTransactionLayout) {
  PeerTransaction empty;
  // With no text the size is fixed: 8 for the header and 109 for the fields, which are seven text
  // lengths (56), the reported time (8), three 4-byte token counts (12), three credit deltas (24),
  // the bool (1) and the settled time (8).
  EXPECT_EQ(tx_db::encode(empty).size(), 117u);

  PeerTransaction record{"r1", "c", "p", "m", "p", "settled", 0x0102, "consumer",
                         1,    2,   3,   -7,  7,   -5,        true,   9};
  const Bytes bytes = tx_db::encode(record);
  // The added terms are the text lengths in field order, from "r1" (2) to "settled" (7) and
  // "consumer" (8): 138 bytes in all.
  EXPECT_EQ(bytes.size(), 8 + 109 + 2 + 1 + 1 + 1 + 1 + 7 + 8);
  // local_credit_delta -5 sits before the bool and the last u64.
  const Bytes tail(bytes.end() - 17, bytes.end());
  EXPECT_EQ(to_hex(tail),
            "fbffffffffffffff"
            "01"
            "0900000000000000");
  EXPECT_EQ(tx_db::decode<PeerTransaction>(bytes), record);

  auto keys = tx_db::secondary_keys(record);
  std::vector<std::string> tables;
  for (const auto& [table, value] : keys) tables.push_back(*table);
  // The keys come in index order, not in field order, and the two checks below pick theirs by
  // position: 0 is the status, 3 the reported time.
  EXPECT_EQ(tables, (std::vector<std::string>{"2_1_status", "2_1_provider_peer_id", "2_1_model",
                                              "2_1_reported_at_unix", "2_1_consumer_peer_id",
                                              "2_1_counterparty_peer_id"}));
  EXPECT_EQ(keys[3].second, from_hex("0000000000000102"));
  EXPECT_EQ(keys[0].second, to_bytes("settled"));
}

TEST(StoredRecord, EveryModelRoundTrips) {
  // The zero byte and 0xff show that byte fields are counted, not ended by a zero, and are not
  // held to UTF-8 as texts are.
  const Bytes some = {0, 1, 0xff};
  EXPECT_EQ(tx_db::decode<BlockedPeerRecord>(tx_db::encode(BlockedPeerRecord{"p", 5, "local", "spam"})),
            (BlockedPeerRecord{"p", 5, "local", "spam"}));
  // 32 is three text lengths (24) and one 8-byte time.
  EXPECT_EQ(tx_db::encode(BlockedPeerRecord{}).size(), 8u + 32u);
  EXPECT_EQ(tx_db::decode<LlmServerSecretRecord>(tx_db::encode(LlmServerSecretRecord{"s", some, some})),
            (LlmServerSecretRecord{"s", some, some}));
  EXPECT_EQ(tx_db::decode<LlmServerAdminTokenRecord>(tx_db::encode(LlmServerAdminTokenRecord{"s", some, {}})),
            (LlmServerAdminTokenRecord{"s", some, {}}));
  EXPECT_EQ(tx_db::decode<Libp2pKeyRecord>(tx_db::encode(Libp2pKeyRecord{"id", some})),
            (Libp2pKeyRecord{"id", some}));
  EXPECT_EQ(tx_db::decode<RoomKeyRecord>(tx_db::encode(RoomKeyRecord{"room", some})),
            (RoomKeyRecord{"room", some}));
  EXPECT_EQ(tx_db::decode<PeerAuthKeyRecord>(tx_db::encode(PeerAuthKeyRecord{kPeerAuthRecordId, "00ff"})),
            (PeerAuthKeyRecord{kPeerAuthRecordId, "00ff"}));
  const ChatSessionRecord chat{"c", "t", "m", 1, 2, "[]"};
  // 48 is four text lengths (32) and two 8-byte times (16); the rest are the characters of "c",
  // "t", "m" and "[]".
  EXPECT_EQ(tx_db::encode(chat).size(), 8u + 48u + 1 + 1 + 1 + 2);
  EXPECT_EQ(tx_db::decode<ChatSessionRecord>(tx_db::encode(chat)), chat);
  // Model ids in the header.
  EXPECT_EQ(tx_db::encode(LlmServerAdminTokenRecord{})[0], 8);
  EXPECT_EQ(tx_db::encode(ChatSessionRecord{})[0], 9);
  // An empty text is its 8-byte zero length alone.
  EXPECT_EQ(to_hex(tx_db::encode(RoomKeyRecord{})),
            "0600000001000000"
            "0000000000000000"
            "0000000000000000");
}

TEST(StoredRecord, DecodeFailures) {
  const Bytes good = tx_db::encode(PeerRecord{"ab", 1, 2});
  struct Case {
    const char* name;
    Bytes value;
    const char* error_part;
  };
  // The patched offsets follow the layout of `good`: 0 is the model id, 4 the version, 8 the text
  // length, 16 the first byte of the text.
  Bytes version2 = good;
  version2[4] = 2;
  Bytes other_model = good;
  other_model[0] = 3;
  Bytes long_text = good;
  // The length becomes 64 while only 18 bytes follow it, so decoding must compare the length with
  // what is left before it reads.
  long_text[8] = 0x40;
  Bytes bad_utf8 = good;
  // 0xff occurs in no valid UTF-8 sequence; the length is untouched, so only the text check can
  // object.
  bad_utf8[16] = 0xff;
  const std::vector<Case> cases = {
      {"version 2", version2, "unsupported model version 2"},
      {"model id 3", other_model, "mismatched model id"},
      {"text past the end", long_text, "unexpected end"},
      {"cut short", Bytes(good.begin(), good.end() - 1), "unexpected end"},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 5), "unexpected end"},
      {"empty", Bytes(), "unexpected end"},
      {"invalid UTF-8", bad_utf8, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto decoded = tx_db::decode<PeerRecord>(c.value);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_NE(decoded.error().find(c.error_part), std::string::npos) << c.name << ": " << decoded.error();
  }

  Bytes same_service = tx_db::encode(PeerTransaction{});
  // Counted from the end: the settled time takes the last 8 bytes, so the ninth from the end is
  // the bool. Only 0 and 1 are possible values there, and 2 must not be read as true.
  same_service[same_service.size() - 9] = 2;
  auto decoded = tx_db::decode<PeerTransaction>(same_service);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().find("invalid bool byte 2"), std::string::npos) << decoded.error();

  Bytes trailing = good;
  trailing.push_back(0x55);
  // Bytes after the last field are ignored, not refused.
  EXPECT_EQ(tx_db::decode<PeerRecord>(trailing), (PeerRecord{"ab", 1, 2}));
}

TEST(ModelSet, SeventeenTablesInRegistrationOrder) {
  std::vector<std::string> names;
  std::vector<std::uint32_t> ids;
  for (const auto& model : define_tx_db_models()) {
    ids.push_back(model.id);
    EXPECT_EQ(model.version, 1u);
    names.push_back(model.primary.table);
    for (const auto& index : model.secondary) {
      // No index is unique, so many records may share a value, and none is optional, so a record
      // with an empty field is indexed too.
      EXPECT_FALSE(index.unique);
      EXPECT_FALSE(index.optional);
      names.push_back(index.table);
    }
  }
  // Registration order is not id order: 8 comes right after 4. Table names start with the id and
  // the version, so changing either one would point the code at other tables.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 8, 5, 6, 7, 9}));
  EXPECT_EQ(names,
            (std::vector<std::string>{"1_1_peer_id", "1_1_last_seen_unix", "2_1_req_id", "2_1_status",
                                      "2_1_provider_peer_id", "2_1_model", "2_1_reported_at_unix",
                                      "2_1_consumer_peer_id", "2_1_counterparty_peer_id", "3_1_peer_id",
                                      "3_1_source", "4_1_server_id", "8_1_server_id", "5_1_zurera_peer_id",
                                      "6_1_room_id", "7_1_record_id", "9_1_id", "9_1_updated_at_unix"}));
}

}  // namespace
}  // namespace zurera
