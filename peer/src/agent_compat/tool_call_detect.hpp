#pragma once
// Recognises tool calls that a model wrote as JSON text instead of structured
// tool_calls: alone, inside a fenced code block, or after introductory prose.
// A detection result is a non-empty JSON array of tool-call entries
// {"function":{"arguments","name"},"id","index","type":"function"}.
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent_compat/id_clock.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

std::optional<Json> detect_text_tool_calls(std::string_view text, const IdClock& source = system_id_clock());

// One candidate text: the whole text as JSON, else its first balanced object.
std::optional<Json> parse_tool_call_text(std::string_view text, const IdClock& source = system_id_clock());

// A call object {"name": text, "arguments": any} or an array of them.
std::optional<Json> tool_calls_from_json(const Json& value, const IdClock& source = system_id_clock());

Json build_tool_call(std::uint64_t index, const std::string& name, const Json& arguments,
                     const IdClock& source = system_id_clock());

}  // namespace zurera
