#include "p2p_proxy/reply_pieces.hpp"

#include "platform/core/text.hpp"

namespace zurera {

namespace {

bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::size_t reply_piece_length(std::string_view pending, std::size_t limit) {
  if (pending.size() <= limit) return pending.size();
  std::size_t cut = limit;
  // A character is at most 4 bytes: at most 3 continuation bytes to step over.
  for (int step = 0; step < 3 && cut > 0 && continuation_byte(pending[cut]); ++step) --cut;
  return continuation_byte(pending[cut]) ? limit : cut;
}

std::optional<std::string> take_reply_piece(std::string& pending) {
  if (pending.empty()) return std::nullopt;
  const std::size_t cut = reply_piece_length(pending);
  std::string piece = pending.substr(0, cut);
  pending.erase(0, cut);
  return piece;
}

std::vector<std::string> take_reply_pieces(std::string& pending) {
  std::vector<std::string> pieces;
  pieces.reserve(pending.size() / kReplyPieceLimit + 1);
  std::string_view rest = pending;
  while (!rest.empty()) {
    const std::size_t cut = reply_piece_length(rest);
    pieces.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  pending.clear();
  return pieces;
}

bool PieceOrder::hold(std::uint32_t seq, HeldPiece piece) {
  if (seq < next_seq_) return false;
  if (seq - next_seq_ >= kMaxHeldPieces) return false;
  held_.insert_or_assign(seq, std::move(piece));
  return true;
}

std::optional<std::pair<std::uint32_t, HeldPiece>> PieceOrder::next() {
  auto found = held_.find(next_seq_);
  if (found == held_.end()) return std::nullopt;
  std::pair<std::uint32_t, HeldPiece> out{found->first, std::move(found->second)};
  held_.erase(found);
  ++next_seq_;
  return out;
}

void ReplyLines::feed(std::string_view text, std::vector<std::string>& out) {
  // pending_ holds no line feed: the first line the text ends is pending_
  // and the text's head, the others lie in the text.
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    const std::string_view part = text.substr(start, end + 1 - start);
    if (pending_.empty()) {
      if (!platform::core::is_blank(part)) out.emplace_back(part);
    } else {
      pending_.append(part);
      if (!platform::core::is_blank(pending_)) out.push_back(std::move(pending_));
      pending_.clear();
    }
    start = end + 1;
  }
  pending_.append(text.substr(start));
  if (pending_.size() > kMaxReplyLineBytes) {
    out.push_back(std::move(pending_));
    pending_.clear();
  }
}

void ReplyLines::finish(std::vector<std::string>& out) {
  if (!platform::core::is_blank(pending_)) {
    if (!pending_.ends_with('\n')) pending_.push_back('\n');
    out.push_back(std::move(pending_));
  }
  pending_.clear();
}

std::vector<std::string> whole_reply_lines(std::string_view text) {
  if (text.empty()) return {std::string()};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.push_back(std::string(line) + "\n");
    start = end + 1;
  }
  return out;
}

}  // namespace zurera
