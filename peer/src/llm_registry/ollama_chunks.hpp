#pragma once
// Ollama chat replies made from chat-completions replies: the NDJSON lines of a
// streamed reply, built from its server-sent events as they arrive, and the one
// object of a whole reply. Written compact with keys in ascending order:
//   {"done":false,"message":{"content":"…","role":"assistant"},"model":"…"}
//   {"done":true,"eval_count":7,"message":{"content":"","role":"assistant"},"model":"…","prompt_eval_count":11}
//                                      (counts when a usage was seen)
//   {"created_at":"…","done":true,"eval_count":…,"message":{…},"model":"…","prompt_eval_count":…}
// Every chat line carries a message, the final one an empty one as Ollama's
// own does: clients read each line's message.content.
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_value.hpp"
#include "tx_db/token_usage.hpp"

namespace zurera {

// The longest line of an event stream that is converted: one event of a
// streamed reply is far smaller (a whole reply is read up to 64 MiB).
inline constexpr std::size_t kMaxSseLineBytes = 16 * 1024 * 1024;

class SseToOllamaChat {
 public:
  // `model` is written into every line as the client named it.
  explicit SseToOllamaChat(std::string_view model, std::size_t line_limit = kMaxSseLineBytes);

  // Appends to `out` one NDJSON line per text chunk among the complete lines
  // of what has arrived so far (a line ends at a line feed, a carriage return
  // or both); the unfinished tail waits for more. Only the new text is
  // searched, so a line costs time in proportion to its length however it
  // arrives. A tail longer than the line limit sets error() and ends the
  // conversion: later text is dropped.
  void feed(std::string_view text, std::string& out);
  // The end of the source: the tail is a line too (a server may omit the
  // last line feed), then the final line. A stream that carried no chat
  // event (a "data:" line whose JSON object has a "choices" array; lines that
  // are no JSON, other JSON and an early "[DONE]" are none) gets no final
  // line: it sets error() to kNoEventsText instead, since a server that
  // answered with something else gave no answer.
  void finish(std::string& out);

  // Whether "data: [DONE]" has arrived: nothing more needs to be read.
  bool done() const { return done_; }
  // The last non-zero usage the stream carried.
  const std::optional<TokenUsage>& usage() const { return usage_; }
  // "Reply line longer than {limit} bytes", once a line passed the limit;
  // kNoEventsText when the stream ended without an event.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void convert_line(std::string_view line, std::string& out);

  std::string content_suffix_;  // `,"role":"assistant"},"model":"…"}` and a line feed
  std::string model_json_;
  std::string buffer_;  // the unfinished line: no line end in it
  std::size_t line_limit_;
  std::optional<TokenUsage> usage_;
  std::optional<std::string> error_;
  bool done_ = false;
  bool saw_event_ = false;  // a chat event has arrived
};

// The whole Ollama chat reply for a chat-completions reply value: the first
// choice's message content (empty when there is none), its usage counts, the
// current time.
std::string ollama_whole_chat_reply(const Json& reply, std::string_view model);

// {"error":"<text as a JSON string>"} and a line feed: a failure inside an NDJSON body.
std::string ndjson_error_line(std::string_view text);

// Now, as RFC 3339 text in UTC: "2026-12-14T21:35:00.25+00:00" style, with 0, 3, 6 or 9 fraction digits.
std::string ollama_created_at();

}  // namespace zurera
