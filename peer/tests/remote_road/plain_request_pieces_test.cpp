// A plaintext request in pieces: joined in seq order (equal seqs as they
// came), and what one sender may make the provider hold is bounded.
#include "remote_road/plain_request_pieces.hpp"

#include <gtest/gtest.h>

namespace zurera::test {
namespace {

ProxyRequestChunk chunk(std::uint32_t seq, std::string text) {
  return ProxyRequestChunk{.req_id = "r", .seq = seq, .chunk = std::move(text)};
}

TEST(PlainRequestPiecesTest, ChunksJoinInSeqOrderAndARestartDropsWhatCameBefore) {
  PlainRequestPieces pieces(4, 1024);
  ASSERT_TRUE(pieces.start("r", "/old"));
  pieces.add(chunk(0, "lost"));
  ASSERT_TRUE(pieces.start("r", "/v1/chat/completions"));  // begins afresh
  pieces.add(chunk(2, "c"));
  pieces.add(chunk(0, "a1"));
  pieces.add(chunk(1, "b"));
  pieces.add(chunk(0, "a2"));
  pieces.add(ProxyRequestChunk{.req_id = "other", .seq = 0, .chunk = "dropped"});
  auto joined = pieces.finish("r");
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ((*joined)->path, "/v1/chat/completions");
  EXPECT_EQ((*joined)->text, "a1a2bc");
  EXPECT_FALSE(pieces.finish("r"));  // ended: nothing open any more
  EXPECT_EQ(pieces.open(), 0u);
}

TEST(PlainRequestPiecesTest, TooManyOpenOrTooManyBytesAreRefused) {
  PlainRequestPieces pieces(2, 8);
  ASSERT_TRUE(pieces.start("a", "/p"));
  ASSERT_TRUE(pieces.start("b", "/p"));
  EXPECT_FALSE(pieces.start("c", "/p"));
  EXPECT_TRUE(pieces.start("a", "/p"));  // a restart takes no new place

  pieces.add(ProxyRequestChunk{.req_id = "a", .seq = 0, .chunk = "12345"});
  pieces.add(ProxyRequestChunk{.req_id = "a", .seq = 1, .chunk = "6789"});
  pieces.add(ProxyRequestChunk{.req_id = "a", .seq = 2, .chunk = "x"});
  auto refused = pieces.finish("a");
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), kPlainRequestTooLargeText);

  pieces.add(ProxyRequestChunk{.req_id = "b", .seq = 0, .chunk = "12345678"});  // exactly the bound
  auto whole = pieces.finish("b");
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->text, "12345678");
}

}  // namespace
}  // namespace zurera::test
