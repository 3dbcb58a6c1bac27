/*
 * Joins streamed chunks into lines and sets answered_ for good at the first line that check_line
 * accepts. The chunks must come through feed in order, with finish after the last one to judge the
 * line still open.
 */
#include "llm_registry/answer_watch.hpp"

#include "agent_compat/stream_lines.hpp"
#include "agent_compat/stream_pipeline.hpp"
#include "llm_registry/ollama_chunks.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json_scan.hpp"

namespace zurera {

void AnswerWatch::feed(std::string_view text) {
  std::size_t start = 0;
  while (!answered_) {
    // The two halves of a CR LF pair count as two line ends; the empty line between them is
    // ignored by check_line, even when the pair is split across chunks.
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) break;
    if (!overlong_) {
      line_.append(text.substr(start, end - start));
      check_line(line_);
    }
    line_.clear();
    overlong_ = false;
    start = end + 1;
  }
  // The rest of an overlong line is dropped chunk by chunk until its line end clears the flag.
  if (answered_ || overlong_) return;
  const std::string_view tail = text.substr(start);
  if (line_.size() + tail.size() > kMaxSseLineBytes) {
    overlong_ = true;
    line_ = std::string();
    return;
  }
  line_.append(tail);
}

void AnswerWatch::finish() {
  if (!answered_ && !overlong_) check_line(line_);
  line_ = std::string();
}

std::string_view AnswerWatch::failure() const {
  return kind_ == Kind::chat_events ? kNoEventsText : kNoJsonLinesText;
}

void AnswerWatch::check_line(std::string_view line) {
  const std::string_view trimmed = platform::core::trim_unicode(line);
  if (trimmed.empty()) return;
  if (kind_ == Kind::json_lines) {
    answered_ = is_json_text(trimmed);
    return;
  }
  const auto payload = chunk_payload(trimmed);
  answered_ = payload && is_chat_event_payload(*payload);
}

}  // namespace zurera
