// Cutting reply text into pieces, putting pieces back in order and cutting the
// received text into lines.
#include "p2p_proxy/reply_pieces.hpp"

#include <gtest/gtest.h>

namespace zurera {
namespace {

// The sizes of the pieces taken one by one; taken all at once they are the same.
std::vector<std::size_t> piece_sizes(std::string text) {
  std::string all = text;
  std::vector<std::string> one_by_one;
  while (auto piece = take_reply_piece(text)) one_by_one.push_back(std::move(*piece));
  EXPECT_EQ(take_reply_pieces(all), one_by_one);
  EXPECT_TRUE(all.empty());
  std::vector<std::size_t> sizes;
  for (const auto& piece : one_by_one) sizes.push_back(piece.size());
  return sizes;
}

TEST(ReplyPieces, CutsAtTheLimitOnCharacterBoundaries) {
  EXPECT_EQ(piece_sizes(std::string(7000, 'a')), (std::vector<std::size_t>{3000, 3000, 1000}));
  EXPECT_EQ(piece_sizes(std::string(6000, 'a')), (std::vector<std::size_t>{3000, 3000}));
  EXPECT_EQ(piece_sizes(std::string(2999, 'a')), (std::vector<std::size_t>{2999}));
  EXPECT_TRUE(piece_sizes("").empty());

  // "€" is 3 bytes, "😀" 4: the byte at index 3000 inside either moves the cut
  // back to the character's start, which begins the next piece.
  const struct {
    std::size_t lead;
    std::string character;
    std::size_t first;
  } cases[] = {{2999, "€", 2999}, {2998, "€", 2998}, {2997, "€", 3000}, {2997, "😀", 2997}, {2999, "😀", 2999}};
  for (const auto& c : cases) {
    std::string text = std::string(c.lead, 'a') + c.character + std::string(10, 'b');
    auto piece = take_reply_piece(text);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->size(), c.first) << c.lead << " " << c.character;
    EXPECT_EQ(*piece + text, std::string(c.lead, 'a') + c.character + std::string(10, 'b'));
  }
  for (const auto& c : cases) piece_sizes(std::string(c.lead, 'a') + c.character + std::string(7000, 'b'));
  // Not UTF-8 at the cut: cut at the limit.
  EXPECT_EQ(reply_piece_length(std::string(3001, '\x80')), 3000u);
}

HeldPiece piece(char marker, bool done = false) {
  return HeldPiece{Bytes{std::uint8_t(marker)}, {}, done};
}

TEST(ReplyPieces, PiecesLeaveInSeqOrderWithoutGapsOrRepeats) {
  PieceOrder order;
  EXPECT_TRUE(order.hold(1, piece('b')));
  EXPECT_FALSE(order.next()) << "nothing past the gap at 0";
  EXPECT_TRUE(order.hold(0, piece('x')));
  EXPECT_TRUE(order.hold(0, piece('a'))) << "a second piece with a seq replaces the first";
  std::string seen;
  while (auto next = order.next()) seen += static_cast<char>(next->second.nonce[0]);
  EXPECT_EQ(seen, "ab");
  EXPECT_FALSE(order.hold(0, piece('a'))) << "a repeat of a handled piece";
  EXPECT_FALSE(order.hold(2 + kMaxHeldPieces, piece('z'))) << "too far ahead";
  EXPECT_TRUE(order.hold(2, piece('c', true)));
  auto last = order.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, 2u);
  EXPECT_TRUE(last->second.done);
}

TEST(ReplyPieces, LinesOfAStreamAndOfAWholeReply) {
  // The same text in every split gives the same lines.
  const std::string text = "data: a\n\n  \ndata: b\r\ndata: c";
  const std::vector<std::string> expected = {"data: a\n", "data: b\r\n", "data: c\n"};
  for (std::size_t split = 0; split <= text.size(); ++split) {
    ReplyLines lines;
    std::vector<std::string> out;
    lines.feed(text.substr(0, split), out);
    lines.feed(text.substr(split), out);
    lines.finish(out);
    EXPECT_EQ(out, expected) << split;
  }
  ReplyLines blank;
  std::vector<std::string> out;
  blank.feed("x\n   ", out);
  blank.finish(out);
  EXPECT_EQ(out, std::vector<std::string>{"x\n"});

  // A line that never ends is not held past the bound: it goes on as it stands.
  ReplyLines endless;
  out.clear();
  const std::string megabyte(1024 * 1024, 'x');
  for (std::size_t fed = 0; fed <= kMaxReplyLineBytes; fed += megabyte.size()) endless.feed(megabyte, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), kMaxReplyLineBytes + megabyte.size());
  EXPECT_TRUE(endless.pending().empty());
  endless.feed("x\ny\n", out);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], "x\n");

  EXPECT_EQ(whole_reply_lines("a\r\n\r\nb"), (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_EQ(whole_reply_lines(""), std::vector<std::string>{""});
  EXPECT_EQ(whole_reply_lines("a\n"), std::vector<std::string>{"a\n"});
}

}  // namespace
}  // namespace zurera
