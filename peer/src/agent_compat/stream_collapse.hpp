#pragma once
// The collected body of a streamed chat reply folded into one chat completion:
// {"choices":[{"finish_reason","message":{"content" | "tool_calls","role"}}]}.
#include <string_view>

#include "platform/json/json_value.hpp"

namespace zurera {

Json collapse_chat_stream(std::string_view body);

}  // namespace zurera
