// A sealed request opened with the room's keys (whole, or in pieces that
// arrive in any order) and what stops it, and a reply cut into numbered
// pieces for each transport's size, the last one always marked done.
#include <gtest/gtest.h>

#include "peer/tests/support/tx_db_fixture.hpp"
#include "remote_road/reply_seal.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zurera {
namespace {

using nlohmann::json;

// Two halves of the sealed road are tested: cutting a reply's text into numbered pieces, and
// opening a consumer's request with the room's keys. The first half feeds ReplyPieces directly and
// compares the sizes, done marks and bytes that come out. In the second, the fixture plays the
// consumer: seal() makes a request and keeps the session key, open() runs the provider's side, and
// the kept key then checks the reply seal and the request passed to the vault. The failure cases
// spoil one part of a good request, or seal a bad body, and compare how the error begins.
constexpr const char* kRoom = "c1";
constexpr const char* kPath = "/v1/chat/completions";

// Draws pieces until the flush has no more to give, so the caller's object is used up to that
// point. With all_done this ends because nothing follows the done piece.
std::vector<std::pair<std::size_t, bool>> cut(ReplyPieces& pieces, ReplyPieces::Flush flush) {
  std::vector<std::pair<std::size_t, bool>> out;
  while (auto piece = pieces.next(flush)) out.emplace_back(piece->text.size(), piece->done);
  return out;
}

TEST(ReplyPieces, AFlushSendsWhatIsDueAndTheEndIsAlwaysMarked) {
  using Flush = ReplyPieces::Flush;
  using Cut = std::vector<std::pair<std::size_t, bool>>;
  // Three bytes in UTF-8. After 1023 letters it would reach byte 1026, past the limit of 1024, so
  // the cut comes before it and the first piece is one byte short.
  const std::string euro = "\xE2\x82\xAC";
  const struct {
    const char* name;
    std::size_t limit;
    // When set, a due flush stops after the last line end: of the five bytes "a\nb\nc" four leave
    // and "c" stays. When not set, a due flush gives full pieces and keeps the rest.
    bool line_ends;
    std::string text;
    // `all` empties the text without a done mark, so 1500 bytes leave as 1024 and 476 and an error
    // can still follow. `all_done` marks the last piece, and sends an empty one if no text is
    // left.
    Flush flush;
    Cut pieces;
  } cases[] = {
      {"7000 bytes at the end",
       3000,
       true,
       std::string(7000, 'z'),
       Flush::all_done,
       {{3000, false}, {3000, false}, {1000, true}}},
      {"short of a piece while it goes on", 3000, false, std::string(2999, 'z'), Flush::due, {}},
      {"up to the last line end", 3000, true, "a\nb\nc", Flush::due, {{4, false}}},
      {"whole pieces only", 1024, false, std::string(2500, 'z'), Flush::due, {{1024, false}, {1024, false}}},
      {"a character that would cross the limit",
       1024,
       false,
       std::string(1023, 'a') + euro,
       Flush::all_done,
       {{1023, false}, {3, true}}},
      {"nothing left at the end", 1024, false, "", Flush::all_done, {{0, true}}},
      {"the rest before an error",
       1024,
       false,
       std::string(1500, 'z'),
       Flush::all,
       {{1024, false}, {476, false}}},
  };
  for (const auto& c : cases) {
    ReplyPieces pieces(c.limit, c.line_ends);
    pieces.append(c.text);
    EXPECT_EQ(cut(pieces, c.flush), c.pieces) << c.name;
  }
  // Numbered from 0 across flushes; nothing after the done piece.
  ReplyPieces pieces(4, false);
  // Eight bytes fill two pieces of four, so the done piece that follows is empty but still takes
  // the next number, 2.
  pieces.append("abcdefgh");
  EXPECT_EQ(pieces.next(Flush::due)->seq, 0u);
  EXPECT_EQ(pieces.next(Flush::due)->seq, 1u);
  const auto last = pieces.next(Flush::all_done);
  EXPECT_EQ(last->seq, 2u);
  EXPECT_TRUE(last->done);
  EXPECT_FALSE(pieces.next(Flush::all_done));
}

// Text that keeps coming while pieces leave: every byte leaves once, in order,
// no piece past the limit, however appends and flushes interleave.
TEST(ReplyPieces, TextAppendedBetweenFlushesLeavesWholeAndInOrder) {
  using Flush = ReplyPieces::Flush;
  // The sizes lie on both sides of the limit of 1000: tiny, just under it, an exact multiple, and
  // one that leaves 500 over.
  for (const std::size_t part : {1u, 7u, 999u, 3000u, 4500u}) {
    ReplyPieces pieces(1000, true);
    std::string sent;
    std::string out;
    // Text still pending counts towards the total, so the loop ends even if no piece leaves. With
    // parts of 4500 it stops after five appends, at 22,500 bytes.
    for (int i = 0; out.size() + pieces.pending().size() < 20'000; ++i) {
      std::string text(part, static_cast<char>('a' + i % 26));
      // Every third append ends a line, so text with and without a line end gets mixed in the
      // buffer.
      if (i % 3 == 0) text.back() = '\n';
      sent += text;
      pieces.append(text);
      while (auto piece = pieces.next(Flush::due)) {
        EXPECT_LE(piece->text.size(), 1000u) << part;
        out += piece->text;
      }
    }
    while (auto piece = pieces.next(Flush::all_done)) out += piece->text;
    EXPECT_EQ(out, sent) << part;
    EXPECT_TRUE(pieces.ended()) << part;
  }
}

class SealedRequestTest : public test::TxDbTest {
 protected:
  void SetUp() override {
    TxDbTest::SetUp();
    auto context = std::make_shared<RoadContext>(db());
    context->config = std::make_shared<SharedClientConfig>();
    context->config->update([](ClientConfig& config) {
      config.clusters.push_back(ClusterMembership{.cluster_id = kRoom, .cluster_password = "pw"});
    });
    ctx = context;
  }

  // A request as a consumer seals it for the room, whole or in `pieces` pieces.
  SealedRequest seal(const std::string& text, std::size_t pieces = 0) {
    // The root is made from the cluster's id and password joined by a colon. It must agree with
    // the membership set in SetUp, or the provider derives another room key and nothing opens.
    const RoomKeyPair room = derive_room_keypair(derive_room_root("c1:pw", kRoom));
    const RoomKeyPair ephemeral = generate_ephemeral_keypair();
    // Kept for the tests to open replies with. Each call replaces it, so it fits the request
    // sealed last.
    key = agree_session_key(ephemeral.secret_key, room.public_key, "r1", kRoom).value();
    SealedRequest request{
        .req_id = "r1",
        .path = kPath,
        .room_id = kRoom,
        .consumer_ephemeral_pk = ByteString(ephemeral.public_key.begin(), ephemeral.public_key.end())};
    if (pieces == 0) {
      const EncryptedPayload sealed = encrypt_payload(key, "r1", kPath, kRoom, as_bytes(text));
      request.nonce = ByteString(sealed.nonce.begin(), sealed.nonce.end());
      request.ciphertext = ByteString(sealed.ciphertext.begin(), sealed.ciphertext.end());
      return request;
    }
    // A request in pieces has this optional set and leaves its own nonce and ciphertext empty.
    request.pieces.emplace();
    // Rounded up, so that no more than `pieces` pieces are made: 15 bytes in 2 pieces give 8 and
    // 7.
    const std::size_t size = (text.size() + pieces - 1) / pieces;
    for (std::uint32_t seq = 0; seq * size < text.size(); ++seq) {
      // The piece's number is part of the label it is sealed under, so a piece opens just under
      // its own number.
      const EncryptedPayload sealed = encrypt_payload(key, "r1", format_chunk_request_id(kPath, seq), kRoom,
                                                      as_bytes(text.substr(seq * size, size)));
      request.pieces->insert(
          request.pieces->begin(),  // last first: order is the opener's job
          SealedRequestPiece{seq, ByteString(sealed.nonce.begin(), sealed.nonce.end()),
                             ByteString(sealed.ciphertext.begin(), sealed.ciphertext.end())});
    }
    return request;
  }

  Result<OpenedRequest> open(const SealedRequest& request) { return wait(open_sealed_request(ctx, request)); }

  SharedRoadContext ctx;
  SecretKey32 key;
};

TEST_F(SealedRequestTest, WholeOrInPiecesTheBodyOpensAndItsReplySealOpensForTheConsumer) {
  // The text ends in characters of two and three bytes, so body_bytes must count bytes. The body
  // is 3029 bytes, cut into 1010, 1010 and 1009.
  const std::string body = json{{"model", "m1"}, {"text", std::string(3000, 'q') + "é€"}}.dump();
  for (std::size_t pieces : {0u, 3u}) {
    const SealedRequest request = seal(body, pieces);
    auto opened = open(request);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->body.dump(), body);
    EXPECT_EQ(opened->body_bytes, body.size());
    const StreamMessage piece = seal_reply_piece(opened->seal, "r1", kPath, 4, "reply", true);
    const auto& sealed = std::get<EncryptedProxyStreamChunk>(piece.value);
    auto text =
        decrypt_payload(key, "r1", format_chunk_request_id(kPath, 4), kRoom, sealed.nonce, sealed.ciphertext);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(std::string(text->begin(), text->end()), "reply");
    // The vault gets it whole, opening with the same key.
    const EncryptedProxyRequest whole = vault_request_of(request, *opened);
    // Opened under the plain path, without a piece number, even when the request came in three
    // pieces.
    auto again = decrypt_payload(key, "r1", kPath, kRoom, whole.nonce, whole.ciphertext);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(std::string(again->begin(), again->end()), body);
  }
}

TEST_F(SealedRequestTest, WhatDoesNotOpenSaysWhy) {
  const struct {
    const char* name;
    SealedRequest request;
    // Just the beginning is compared, since the rest may be the library's own wording.
    std::string error_start;
  } cases[] = {
      {"short ephemeral key",
       [&] {
         auto r = seal("{}");
         r.consumer_ephemeral_pk.pop_back();
         return r;
       }(),
       "invalid ephemeral public key"},
      {"another room",
       [&] {
         auto r = seal("{}");
         r.room_id = "c2";
         return r;
       }(),
       "no room secret for c2"},
      {"changed bytes",
       [&] {
         auto r = seal("{}");
         r.ciphertext[0] ^= 1;
         return r;
       }(),
       "decrypt: "},
      {"short nonce",
       [&] {
         auto r = seal("{}");
         r.nonce.pop_back();
         return r;
       }(),
       "invalid nonce length"},
      {"not JSON", seal("not json"), "[json.exception.parse_error"},
      {"pieces not JSON", seal("not json at all", 2), "Invalid JSON body: "},
      {"a piece's seq changed",
       [&] {
         auto r = seal("{\"a\":1}", 2);
         // The front piece is the last one, seq 1, because seal() inserts at the beginning. Under
         // the number 9 its label no longer matches the one it was sealed with.
         r.pieces->front().seq = 9;
         return r;
       }(),
       "decrypt: "},
  };
  for (const auto& c : cases) {
    auto opened = open(c.request);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(opened.error().starts_with(c.error_start)) << c.name << ": " << opened.error();
  }
}

}  // namespace
}  // namespace zurera
