#pragma once
// Tool definitions of agent clients in chat-completions form, with the schema
// members that chat-completions servers choke on removed.
#include <optional>

#include "platform/json/json_value.hpp"

namespace zurera {

// One tool as a chat-completions function tool; nothing when the tool is left out
// (type "custom", or a flat tool without a string "name"). Takes the tool over:
// its members move into the result.
std::optional<Json> convert_agent_tools(Json tool);

// Drops "title", "$schema" and "additionalProperties": false from every object at
// every depth, in place.
Json clean_tool_schema(Json schema);

}  // namespace zurera
