#pragma once
// Agent and Responses-API request bodies rewritten into plain chat-completions
// requests: "input" becomes "messages", tools are converted, Responses-only
// members are dropped, "developer" becomes "system", a lone tool_result part
// becomes a tool message, and the request shaping is applied.
#include <cstdint>
#include <optional>

#include "agent_compat/debug_records.hpp"
#include "agent_compat/request_shaping.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

struct NormalizedAgentRequest {
  Json body;
  AgentRequestDebug debug;
  // What the shaping put into "stream_options" (add_stream_usage_option).
  AddedUsageOption usage_option = AddedUsageOption::none;
};

NormalizedAgentRequest normalize_agent_request(Json body, std::optional<std::uint64_t> default_num_predict,
                                               std::optional<std::uint64_t> default_num_ctx);

// One element of a Responses "input" array as a chat message (its members move
// into the message).
Json input_item_to_message(Json item);
// "role": "developer" becomes "system"; anything else is returned unchanged.
Json normalize_message_role(Json message);

}  // namespace zurera
