#include "p2p_proxy/reply_pieces.hpp"

#include "platform/core/text.hpp"

namespace zurera {

namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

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
  pending_.append(text);
  std::size_t start = 0;
  for (std::size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
    std::string_view line(pending_.data() + start, end + 1 - start);
    if (!platform::core::is_blank(line)) out.emplace_back(line);
    start = end + 1;
  }
  pending_.erase(0, start);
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
