#pragma once
// The line pipeline of a streamed-reply relay around the rewrite: text pieces as
// they arrive are cut into lines at line ends (a line feed, a carriage return
// or both; trailing white space removed, leading kept), every line is rewritten, and the end adds the closing
// lines and exactly one "data: [DONE]". The relay sends every non-empty output line followed by "\n\n"; an
// empty line (the source's own event boundary) is not sent. Pieces may split a line (or a character)
// anywhere: the output is the same. Each piece is searched once, so a line costs time in proportion to its
// length however it is cut; a line longer than kMaxLineBytes is an error.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_compat/stream_state.hpp"

namespace zurera {

// The closing lines of a stream: those of flush_agent_stream_end, then
// "data: [DONE]" unless one was seen or is among them.
std::vector<std::string> close_agent_stream(AgentStreamState& state, bool saw_done);

// "Reply line longer than {limit} bytes": a source that never ends its line.
std::string line_too_long_text(std::size_t limit);

// The failure of a reply announced as an event stream that ended without one
// chat event (a server that answered with something else).
inline constexpr std::string_view kNoEventsText = "LLM server stream carried no event";
// The same of a streamed reply in Ollama's form that ended without one JSON line.
inline constexpr std::string_view kNoJsonLinesText = "LLM server stream carried no JSON line";

class AgentStreamPipeline {
 public:
  explicit AgentStreamPipeline(AgentStreamState state) : state_(std::move(state)) {}

  // Appends a piece of the reply text; the output lines of every line it completes go to out.
  void feed(std::string_view piece, std::vector<std::string>& out);
  // End of the reply: the last unterminated line, then the closing lines.
  void finish(std::vector<std::string>& out);
  // The last unterminated line alone, before finish (which then has none to run).
  void end_last_line(std::vector<std::string>& out);

  // Set once a line grew past kMaxLineBytes without a line end; the text from
  // there on is dropped, and the relay ends the reply with this error.
  const std::optional<std::string>& error() const { return error_; }

  // The debug record of the stream, taken out (absent when the stream made none).
  std::optional<AgentResponseDebug> take_response_debug() {
    return std::exchange(state_.response_debug, std::nullopt);
  }
  const AgentStreamState& state() const { return state_; }

 private:
  void run_line(std::string_view line, std::vector<std::string>& out);

  AgentStreamState state_;
  std::string carry_;
  std::optional<std::string> error_;
  bool saw_done_ = false;
  // The last piece ended in a carriage return: a line feed that starts the next is part of that line end.
  bool after_carriage_return_ = false;
};

}  // namespace zurera
