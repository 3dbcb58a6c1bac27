#pragma once
// A reply on its way back to the consumer: its text cut into pieces (at most
// a transport's piece size, never splitting a character), numbered from 0,
// and, for a sealed request, each piece sealed under the request's session key
// ("encryptedproxystreamchunk") or the whole reply in one message
// ("encryptedproxyresponse"). A reply is sealed only while the configuration
// still holds the room it was opened under.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "remote_road/sealed_request.hpp"

namespace zurera {

// Whether the room's secret still gives the root the request was opened under.
bool room_unchanged(const RoadContext& ctx, const ReplySeal& seal);

// One piece of a reply in pieces; its associated data names the path and seq.
StreamMessage seal_reply_piece(const ReplySeal& seal, const std::string& req_id, const std::string& path,
                               std::uint32_t seq, std::string_view text, bool done);
// A whole reply in one message.
StreamMessage seal_whole_reply(const ReplySeal& seal, const std::string& req_id, const std::string& path,
                               std::string_view text);

struct ReplyPiece {
  std::string text;
  std::uint32_t seq = 0;
  bool done = false;
};

// The pending text of a reply in pieces: what a flush sends, piece by piece.
class ReplyPieces {
 public:
  // `limit`: bytes of text a piece holds at most. With `line_ends`, text
  // shorter than a piece leaves up to its last line end (the consumer hands
  // on whole lines only); without, it waits for a whole piece or the end.
  ReplyPieces(std::size_t limit, bool line_ends) : limit_(limit), line_ends_(line_ends) {}

  enum class Flush {
    due,       // what is due while the reply goes on
    all,       // everything, none marked done (the reply breaks off after it)
    all_done,  // everything, the last piece marked done (an empty one when nothing is left)
  };

  void append(std::string_view text);
  // The next piece of this flush; none when the flush is over. Taking a
  // piece moves nothing: a long text costs time in proportion to its length
  // however many pieces it leaves in.
  std::optional<ReplyPiece> next(Flush flush);

  std::string_view pending() const { return std::string_view(pending_).substr(start_); }
  // Pieces handed out so far.
  std::uint32_t count() const { return seq_; }
  bool ended() const { return ended_; }

 private:
  std::size_t limit_;
  bool line_ends_;
  std::string pending_;
  std::size_t start_ = 0;  // of the text not yet handed out, in pending_
  std::uint32_t seq_ = 0;
  bool ended_ = false;  // the done piece is out
};

}  // namespace zurera
