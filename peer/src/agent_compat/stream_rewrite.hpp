#pragma once
// The line-by-line rewrite of a streamed chat reply: data lines normalised to
// "data: " + payload (a raw JSON chunk line too; one that does not read as a
// chunk is no event and goes on as it came), the end marker answered with the closing lines, and, when
// the request offered tools, reply text from its first "{" held back until the
// reply ends, then sent as tool-call chunks (or Responses-API events) when it is
// a call, else as one content chunk and a "stop" chunk.
#include <string>
#include <string_view>
#include <vector>

#include "agent_compat/stream_state.hpp"

namespace zurera {

// One upstream line (without its line terminator and trailing white space); the
// lines to send in its place are appended to out, in order.
void rewrite_agent_stream_line(AgentStreamState& state, std::string_view line, std::vector<std::string>& out);
std::vector<std::string> rewrite_agent_stream_line(AgentStreamState& state, std::string_view line);

// The lines that end a hold-back still in progress (none when there is none);
// run at the end marker and when the upstream body ends.
void flush_agent_stream_end(AgentStreamState& state, std::vector<std::string>& out);
std::vector<std::string> flush_agent_stream_end(AgentStreamState& state);

// Ends a hold-back: the held text is detected as tool calls or released as content.
void resolve_held_text(AgentStreamState& state, std::vector<std::string>& out);

}  // namespace zurera
