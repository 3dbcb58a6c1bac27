#pragma once
// The text side of a reply that travels in pieces: how the provider cuts its
// pending reply text into pieces of at most 3,000 bytes that never split a
// character, the consumer's reassembly of the pieces in strict sequence order
// (out-of-order pieces wait, repeats are ignored), and the cutting of the
// received text into the lines that reach the waiting local request.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.hpp"

namespace zurera {

inline constexpr std::size_t kReplyPieceLimit = 3000;
// Pieces a consumer holds ahead of a gap before it gives the stream up.
inline constexpr std::size_t kMaxHeldPieces = 4096;

// Bytes of the next piece: the whole text when it fits, else the largest
// character boundary at or below the limit (a text that is not UTF-8 there is
// cut at the limit).
std::size_t reply_piece_length(std::string_view pending, std::size_t limit = kReplyPieceLimit);

// Takes the next piece from the front of `pending`; none when it is empty.
// Each call moves the rest of `pending` forward: to cut a long text, take
// all of its pieces at once.
std::optional<std::string> take_reply_piece(std::string& pending);

// Every piece of `pending` in order (as take_reply_piece would give them one
// by one), in time proportion to its length; `pending` is left empty.
std::vector<std::string> take_reply_pieces(std::string& pending);

// One sealed piece as it arrived.
struct HeldPiece {
  Bytes nonce;
  Bytes ciphertext;
  bool done = false;
};

// The consumer's order of pieces: pieces come in any order and leave in seq
// order from 0 with no gap; a piece with a seq already passed, or one beyond
// the holding limit, is refused.
class PieceOrder {
 public:
  // False when refused (a repeat or too far ahead).
  bool hold(std::uint32_t seq, HeldPiece piece);
  // The piece with the next seq, when it has arrived.
  std::optional<std::pair<std::uint32_t, HeldPiece>> next();
  std::uint32_t next_seq() const { return next_seq_; }
  std::size_t held() const { return held_.size(); }

 private:
  std::map<std::uint32_t, HeldPiece> held_;
  std::uint32_t next_seq_ = 0;
};

// The longest line the consumer holds back while it waits for the line's end.
inline constexpr std::size_t kMaxReplyLineBytes = 16 * 1024 * 1024;

// Received text to lines: every line that is not blank, with its line feed;
// an unfinished line waits for more. At the end the rest, when not blank, is
// one more line (a line feed appended). Only new text is searched, so a line
// costs time in proportion to its length however it arrives. An unfinished
// line that grows past kMaxReplyLineBytes is handed on as it stands (without
// a line feed) rather than held: the relay that reads it bounds its lines and
// says so.
class ReplyLines {
 public:
  void feed(std::string_view text, std::vector<std::string>& out);
  void finish(std::vector<std::string>& out);
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;  // no line feed in it
};

// A reply that came whole: its lines ("\r\n" counts as a line end, empty lines
// are skipped, each line gets "\n"); an empty text is one empty piece.
std::vector<std::string> whole_reply_lines(std::string_view text);

}  // namespace zurera
