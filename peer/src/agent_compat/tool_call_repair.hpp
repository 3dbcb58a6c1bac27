#pragma once
// A whole chat completion whose reply text is a tool call written as JSON comes
// out with structured tool_calls (content null, finish reason "tool_calls").
#include <utility>

#include "agent_compat/debug_records.hpp"
#include "agent_compat/id_clock.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

struct RepairedReply {
  Json reply;
  AgentResponseDebug debug;
};

// Only the first choice is looked at; a reply that already carries structured
// calls, or whose text is no call, is returned unchanged.
RepairedReply repair_text_tool_calls(Json reply, const IdClock& source = system_id_clock());

}  // namespace zurera
