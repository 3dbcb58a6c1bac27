// Frames of the encrypted data-channel service: the consumer's sealed request
// (one frame or start, chunks and end), its opening on the provider's side,
// reply pieces, and the reading of one channel message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cluster/dc_frame.hpp"
#include "cluster/dc_seal.hpp"
#include "cluster/dc_serving.hpp"
#include "remote_road/reply_relay.hpp"
#include "remote_road/reply_seal.hpp"

namespace zurera {
namespace {

using Json = nlohmann::json;

// Seals requests as the consumer does, opens them with the provider's key for the same room and
// compares the bodies. Two helpers build a body or a frame of an exact byte length, so the tests
// can sit right on the frame limit and on the borders between pieces. The remaining tests pin the
// JSON text of error replies, the sorting of incoming channel messages into three classes and the
// wording of the log line.
constexpr const char* kRoom = "c1";
constexpr const char* kPath = "/v1/chat/completions";

// Derived from fixed text, so every call gives the same pair. That is how the sealing test and
// provider_opens() use matching keys without passing them around.
RoomKeyPair room_pair() {
  return derive_room_keypair(derive_room_root("c1:pw", kRoom));
}
platform::crypto::X25519PrivateKey room_key(const RoomKeyPair& pair) {
  return platform::crypto::X25519PrivateKey(pair.secret_key.bytes());
}

// Makes requests without a proof. Opening them still works here, because these tests call the
// decryption directly.
ProofMaker no_proof() {
  return [] { return std::optional<ProxyAuthProof>(); };
}

// A body whose compact text is `size` bytes long.
Json body_of_size(std::size_t size) {
  // The empty form {"model":"m","p":""} is 20 bytes, so a size of 1500 adds 1480 letters. An "x"
  // needs no escape and adds exactly one byte. A size below 20 would wrap around in the
  // subtraction.
  Json body = {{"model", "m"}, {"p", ""}};
  const std::size_t base = body.dump().size();
  body["p"] = std::string(size - base, 'x');
  return body;
}

// The request body as the provider opens it, whole or from its pieces.
Json provider_opens(const SealedDcRequest& sealed) {
  // The first frame decides the form: either it is the whole request, or it is a start frame
  // followed by chunks and an end. Both carry the consumer's ephemeral key and the request id,
  // from which the session key is derived. A failed opening returns null, so the caller's
  // comparison fails too.
  const RoomKeyPair pair = room_pair();
  if (const auto* whole = std::get_if<EncryptedProxyRequest>(&sealed.frames.front().value)) {
    auto key = provider_session_key(room_key(pair), whole->consumer_ephemeral_pk, whole->req_id, kRoom);
    EXPECT_TRUE(key);
    auto opened = open_with_key(*key, {}, sealed_request_of(*whole));
    EXPECT_TRUE(opened) << opened.error();
    return opened ? opened->body : Json();
  }
  const auto& start = std::get<EncryptedProxyRequestStart>(sealed.frames.front().value);
  auto key = provider_session_key(room_key(pair), start.consumer_ephemeral_pk, start.req_id, kRoom);
  EXPECT_TRUE(key);
  std::vector<SealedRequestPiece> pieces;
  // Runs from 1 and stops before the last frame, which leaves out the start and the end.
  for (std::size_t i = 1; i + 1 < sealed.frames.size(); ++i) {
    const auto& chunk = std::get<EncryptedProxyRequestChunk>(sealed.frames[i].value);
    pieces.push_back({chunk.seq, chunk.nonce, chunk.ciphertext});
  }
  auto opened = open_with_key(*key, {}, sealed_request_of(start, pieces));
  EXPECT_TRUE(opened) << opened.error();
  return opened ? opened->body : Json();
}

// A whole request frame whose JSON text is `size` bytes (sealed bytes of one digit each).
StreamMessage frame_of_size(std::size_t size) {
  EncryptedProxyRequest request{.req_id = "r",
                                .path = kPath,
                                .room_id = kRoom,
                                .consumer_ephemeral_pk = ByteString(32, 0),
                                .nonce = ByteString(12, 0),
                                .ciphertext = {},
                                .aad_version = 1,
                                .auth = std::nullopt};
  // The length with an empty ciphertext; the size asked for must be larger than this.
  const std::size_t base = stream_message_to_json(StreamMessage{request}).size();
  // One byte adds "0," (two characters); the first adds one.
  request.ciphertext = ByteString((size - base + 1) / 2, 0);
  // n bytes of "0" add 2n - 1 characters, which is an odd number, so an even difference needs one
  // more character in the id. For a difference of 4, n is 2, "0,0" adds 3, and "rr" adds the
  // fourth.
  if ((size - base) % 2 == 0) request.req_id = "rr";
  return StreamMessage{request};
}

// Checks the limit from both sides on built frames, then with real sealed bodies. Sealed bytes are
// written as JSON numbers and can take up to four characters each, such as "255,", so the frame is
// much longer than the body: 1500 bytes still go whole, while 3000 are cut.
TEST(DcSealedRequest, AFrameOfExactlyTheLimitGoesWholeAndOneByteMoreGoesInPieces) {
  for (const std::size_t size : {kDcMessageLimit - 1, kDcMessageLimit, kDcMessageLimit + 1}) {
    const StreamMessage frame = frame_of_size(size);
    // Checks the helper itself, so that a wrong length is not taken for a wrong limit.
    ASSERT_EQ(stream_message_to_json(frame).size(), size);
    EXPECT_EQ(fits_in_dc_frame(frame), size <= kDcMessageLimit) << size;
  }
  const RoomKeyPair pair = room_pair();
  auto whole = seal_dc_request(pair.public_key, no_proof(), "peer:r1", kPath, kRoom, body_of_size(1500));
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->frames.size(), 1u);
  EXPECT_EQ(provider_opens(*whole), body_of_size(1500));

  auto pieces = seal_dc_request(pair.public_key, no_proof(), "peer:r1", kPath, kRoom, body_of_size(3000));
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces->frames.size(), 5u);  // start, 1,024 + 1,024 + 952, end
  // The pieces have to keep to the limit as well, start and end frames included.
  for (const auto& frame : pieces->frames) EXPECT_LE(stream_message_to_json(frame).size(), kDcMessageLimit);
  EXPECT_EQ(provider_opens(*pieces), body_of_size(3000));
}

// Covers the cut sizes, a character lying across a cut, and the binding of each piece to its
// number.
TEST(DcSealedRequest, PiecesAreCutAt1024BytesOnCharacterBoundariesAndBoundToTheirSeq) {
  const RoomKeyPair pair = room_pair();
  Json body = body_of_size(9000);
  auto sealed = seal_dc_request(pair.public_key, no_proof(), "peer:r2", kPath, kRoom, body);
  ASSERT_TRUE(sealed);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i + 1 < sealed->frames.size(); ++i) {
    const auto& chunk = std::get<EncryptedProxyRequestChunk>(sealed->frames[i].value);
    // Frame 0 is the start, so the chunk in frame 1 has seq 0.
    EXPECT_EQ(chunk.seq, i - 1);
    // A sealed piece is 16 bytes longer than its plaintext; without them the size is that of the
    // cut.
    sizes.push_back(chunk.ciphertext.size() - 16);
  }
  // 9000 bytes make eight pieces of 1024, together 8192, and a ninth of 808.
  ASSERT_EQ(sizes.size(), 9u);
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 1024u);
  EXPECT_EQ(sizes.back(), 9000u - 8 * 1024);
  EXPECT_EQ(std::get<EncryptedProxyRequestEnd>(sealed->frames.back().value).req_id, "peer:r2");

  // A two-byte character across byte 1,024 moves whole into the next piece.
  Json accented = {{"model", "m"}, {"p", std::string(1005, 'x') + "é" + std::string(9000, 'x')}};
  // The text before the letters, {"model":"m","p":", is 18 bytes, and with 1005 letters it fills
  // bytes 0 to 1022. The two bytes of "é" are then 1023 and 1024, so a cut at 1024 would split it.
  ASSERT_EQ(static_cast<unsigned char>(accented.dump()[1023]), 0xC3);
  auto moved = seal_dc_request(pair.public_key, no_proof(), "peer:r3", kPath, kRoom, accented);
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::get<EncryptedProxyRequestChunk>(moved->frames[1].value).ciphertext.size() - 16, 1023u);
  // The next piece counts its 1024 bytes from the moved character, so the short first piece does
  // not shift the rule.
  EXPECT_EQ(std::get<EncryptedProxyRequestChunk>(moved->frames[2].value).ciphertext.size() - 16, 1024u);
  EXPECT_EQ(provider_opens(*moved), accented);

  // A piece whose seq was changed in transit does not open.
  auto& chunk = std::get<EncryptedProxyRequestChunk>(sealed->frames[2].value);
  // This is the second chunk, whose real seq is 1. Its nonce and ciphertext stay as they were, and
  // the key below is the right one.
  chunk.seq = 5;
  const auto& start = std::get<EncryptedProxyRequestStart>(sealed->frames.front().value);
  auto key = provider_session_key(room_key(pair), start.consumer_ephemeral_pk, start.req_id, kRoom);
  ASSERT_TRUE(key);
  auto opened =
      open_with_key(*key, {}, sealed_request_of(start, {{chunk.seq, chunk.nonce, chunk.ciphertext}}));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("decrypt: ")) << opened.error();
}

// The maker is called twice: once for the attempt as a whole frame, which turns out too large, and
// once more for the pieces. The start frame must carry the second proof.
TEST(DcSealedRequest, TheChunkedFormUsesAFreshEphemeralKeyAndProof) {
  const RoomKeyPair pair = room_pair();
  int proofs = 0;
  // Puts the number of the call into mac, so a proof shows which call made it.
  const ProofMaker counting = [&proofs] {
    ++proofs;
    return std::optional<ProxyAuthProof>(ProxyAuthProof{"peer", 1, std::to_string(proofs)});
  };
  auto sealed = seal_dc_request(pair.public_key, counting, "peer:r4", kPath, kRoom, body_of_size(12000));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(proofs, 2);
  const auto& start = std::get<EncryptedProxyRequestStart>(sealed->frames.front().value);
  ASSERT_TRUE(start.auth);
  EXPECT_EQ(start.auth->mac, "2");
  // The returned state opens replies sealed by the provider under the same key.
  auto key = provider_session_key(room_key(pair), start.consumer_ephemeral_pk, "peer:r4", kRoom);
  ASSERT_TRUE(key);
  const ReplySeal seal{*key, {}, kRoom, kAadVersion};
  const StreamMessage piece = seal_reply_piece(seal, "peer:r4", kPath, 3, "héllo", true);
  const auto& sealed_piece = std::get<EncryptedProxyStreamChunk>(piece.value);
  const ReplyOpening opening{sealed->state.session_key, sealed->state.room_id};
  auto text = open_reply_text(opening, "peer:r4", kPath, 3, sealed_piece.nonce, sealed_piece.ciphertext);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "héllo");
  // The piece was sealed with seq 3, so neither another number nor a missing one opens it.
  EXPECT_FALSE(open_reply_text(opening, "peer:r4", kPath, 2, sealed_piece.nonce, sealed_piece.ciphertext));
  EXPECT_FALSE(
      open_reply_text(opening, "peer:r4", kPath, std::nullopt, sealed_piece.nonce, sealed_piece.ciphertext));
}

TEST(DcSealedRequest, BodiesThatDoNotParseGiveTheParsersMessage) {
  EXPECT_FALSE(parse_request_body(""));
  EXPECT_FALSE(parse_request_body("{\"a\":"));
  EXPECT_TRUE(parse_request_body("{\"a\":1}"));
}

// An error reply and a stream header share their type and differ in the last key. Comparing the
// whole text also pins that the unused key is left out, not written as null.
TEST(DcErrorReply, AnErrorReplyHasEmptyBytesAnErrorAndNoStreamKey) {
  EXPECT_EQ(
      stream_message_to_json(encrypted_error_reply("r", 1, "Proxy auth failed")),
      R"({"type":"encryptedproxyresponse","req_id":"r","nonce":[],"ciphertext":[],"aad_version":1,"error":"Proxy auth failed"})");
  EXPECT_EQ(
      stream_message_to_json(encrypted_stream_header("r", 1)),
      R"({"type":"encryptedproxyresponse","req_id":"r","nonce":[],"ciphertext":[],"aad_version":1,"stream":true})");
}

// The expected kind is compared with the index of the variant, so these numbers follow the order
// of the alternatives in DcFrame and must change along with it.
TEST(DcFrameParse, EachMessageIsReadAsAnEncryptedFrameAPlaintextFrameOrRawText) {
  struct Case {
    std::string payload;
    int kind;  // 0 encrypted, 1 plaintext, 2 raw
    std::string raw;
  };
  const std::vector<Case> cases = {
      {R"({"type":"encryptedproxyrequestend","req_id":"r"})", 0, ""},
      {R"({"type":"encryptedproxystreamchunk","req_id":"r","seq":1,"nonce":[1],"ciphertext":[2],"aad_version":1,"done":false})",
       0, ""},
      {R"({"type":"proxyresponsedone","req_id":"r"})", 1, ""},
      {R"({"type":"ping"})", 1, ""},
      {R"({"type":"proxyrequest","req_id":"r","path":"/p","body":{"a":[1]}})", 1, ""},
      // A stream-family kind that is not a data-channel kind is printed.
      {R"({"type":"catalogsync","peer_id":"p"})", 2, R"({"type":"catalogsync","peer_id":"p"})"},
      {R"({"type":"nosuchkind"})", 2, R"({"type":"nosuchkind"})"},
      {"not json", 2, "not json"},
      {"bad \xff byte", 2, "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    const DcFrame frame = parse_dc_frame(c.payload);
    EXPECT_EQ(static_cast<int>(frame.index()), c.kind) << c.payload;
    // Raw text comes back as it was received, except that a byte that is not valid UTF-8, such as
    // \xff, turns into the replacement character EF BF BD.
    if (c.kind == 2) {
      EXPECT_EQ(std::get<RawDcPayload>(frame).text, c.raw);
    }
  }
  EXPECT_EQ(raw_payload_line("x"), "\n📬 Raw Payload Received: x\n");
}

// Covers the four combinations of known or unknown size and shown or redacted body; a redacted
// line also labels the path with "path=".
TEST(DcReceivedLine, TheLineNamesThePathAndCountOrSaysTheBodyWasRedacted) {
  EXPECT_EQ(proxy_request_received_line("r", "/p", 10000, false),
            "\n📬 Proxy request received: [r] /p (10000 bytes)");
  EXPECT_EQ(proxy_request_received_line("r", "/p", 10000, true),
            "\n📬 Proxy request received: [r] path=/p (10000 bytes, body redacted)");
  EXPECT_EQ(proxy_request_received_line("r", "/p", std::nullopt, false),
            "\n📬 Proxy request received: [r] /p");
  EXPECT_EQ(proxy_request_received_line("r", "/p", std::nullopt, true),
            "\n📬 Proxy request received: [r] path=/p (body redacted)");
}

}  // namespace
}  // namespace zurera
