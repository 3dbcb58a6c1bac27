#pragma once
// The chunks and events the streamed reply rewrite makes up itself: chat chunks
// carrying the upstream id, model and time, tool-call announcements in chat form,
// and Responses-API events. Every line is "data: " followed by compact JSON.
#include <string>
#include <vector>

#include "agent_compat/stream_state.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

// "data: " + compact JSON of value.
std::string data_line(const Json& value);

// {"delta": delta, "finish_reason": finish_reason, "index": 0}
Json stream_choice(Json delta, Json finish_reason = nullptr);

// A "chat.completion.chunk" with the captured (or default) id, model and time.
Json make_chat_chunk(const AgentStreamState& state, Json choices);

// The lines that announce detected calls: chat chunks, or Responses-API events in Responses mode.
void emit_stream_tool_calls(const AgentStreamState& state, const Json& calls, std::vector<std::string>& out);

// Per call "response.output_item.added" and "response.function_call_arguments.done",
// then one "response.completed".
void responses_stream_events(const Json& calls, const IdClock& source, std::vector<std::string>& out);

}  // namespace zurera
