#pragma once
// Watches a streamed reply that passes on unchanged for what makes it an
// answer: a chat event (a chat-completion chunk, on a "data:" line or as a
// raw JSON line) in an event stream, one JSON line in an Ollama stream. A
// reply that ends without one gave no answer, however it ended. Lines end at
// a line feed, a carriage return or both; only the open line is held, up to
// kMaxSseLineBytes (a longer line answers nothing and is let go). Once the
// answer is seen, nothing more is looked at.
#include <string>
#include <string_view>

namespace zurera {

class AnswerWatch {
 public:
  enum class Kind { chat_events, json_lines };
  explicit AnswerWatch(Kind kind) : kind_(kind) {}

  void feed(std::string_view text);
  // The end of the reply: its last line counts too (a server may omit the line end).
  void finish();
  bool answered() const { return answered_; }
  // The failure of a reply that ended unanswered: kNoEventsText or kNoJsonLinesText.
  std::string_view failure() const;

 private:
  void check_line(std::string_view line);

  Kind kind_;
  std::string line_;  // the open line: no line end in it
  bool overlong_ = false;
  bool answered_ = false;
};

}  // namespace zurera
