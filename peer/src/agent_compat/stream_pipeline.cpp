#include "agent_compat/stream_pipeline.hpp"

#include "agent_compat/stream_lines.hpp"
#include "agent_compat/stream_rewrite.hpp"
#include "platform/core/text.hpp"

namespace zurera {

std::vector<std::string> close_agent_stream(AgentStreamState& state, bool saw_done) {
  std::vector<std::string> lines = flush_agent_stream_end(state);
  bool done_among = false;
  for (const std::string& line : lines)
    done_among = done_among || platform::core::trim_unicode(line) == kDoneLine;
  if (!saw_done && !done_among) lines.emplace_back(kDoneLine);
  return lines;
}

void AgentStreamPipeline::run_line(std::string_view line, std::vector<std::string>& out) {
  if (line == kDoneLine) saw_done_ = true;
  const std::size_t first = out.size();
  rewrite_agent_stream_line(state_, line, out);
  for (std::size_t i = first; i < out.size(); ++i) {
    if (platform::core::trim_unicode(out[i]) == kDoneLine) saw_done_ = true;
  }
}

std::string line_too_long_text(std::size_t limit) {
  return "Reply line longer than " + std::to_string(limit) + " bytes";
}

void AgentStreamPipeline::feed(std::string_view piece, std::vector<std::string>& out) {
  if (error_) return;
  // A line feed right after the carriage return that ended the last piece
  // belongs to that line end.
  if (after_carriage_return_ && !piece.empty()) {
    if (piece.front() == '\n') piece.remove_prefix(1);
    after_carriage_return_ = false;
  }
  // Lines that the piece completes are cut from the carry (or straight from the
  // piece when the carry is empty) without copying them.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = piece.find_first_of("\r\n", start);
    if (end == std::string_view::npos) break;
    if (carry_.empty()) {
      run_line(platform::core::trim_unicode_end(piece.substr(start, end - start)), out);
    } else {
      carry_.append(piece.substr(start, end - start));
      run_line(platform::core::trim_unicode_end(carry_), out);
      carry_.clear();
    }
    start = end + 1;
    if (piece[end] == '\r') {
      if (start == piece.size()) {
        after_carriage_return_ = true;
      } else if (piece[start] == '\n') {
        ++start;
      }
    }
  }
  piece.remove_prefix(start);
  if (carry_.size() + piece.size() > kMaxLineBytes) {
    error_ = line_too_long_text(kMaxLineBytes);
    carry_ = std::string();
    return;
  }
  carry_.append(piece);
}

void AgentStreamPipeline::end_last_line(std::vector<std::string>& out) {
  if (!error_ && !platform::core::trim_unicode(carry_).empty())
    run_line(platform::core::trim_unicode_end(carry_), out);
  carry_.clear();
}

void AgentStreamPipeline::finish(std::vector<std::string>& out) {
  end_last_line(out);
  for (std::string& line : close_agent_stream(state_, saw_done_)) out.push_back(std::move(line));
}

}  // namespace zurera
