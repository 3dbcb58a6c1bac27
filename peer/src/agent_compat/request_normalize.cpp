/*
 * Rewrites an agent or Responses-style body into a chat-completions body and fills in a debug
 * record along the way. Input becomes messages first, then tools are converted and members that
 * chat completions does not use are erased. The role and tool-result fixes run over the resulting
 * messages, so they cover both converted input and messages the client sent itself. Shaping comes
 * next, and the record's counts are taken last, from the finished body.
 */
#include "agent_compat/request_normalize.hpp"

#include <array>
#include <string_view>

#include "agent_compat/request_shaping.hpp"
#include "agent_compat/tool_convert.hpp"

namespace zurera {
namespace {

// Erased at the top level of the body only; the same names inside messages or tools are left
// alone.
constexpr std::array<std::string_view, 9> kResponsesOnlyMembers = {
    "store",  "include", "prompt_cache_retention", "previous_response_id", "truncation", "reasoning", "text",
    "prompt", "metadata"};

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

Json user_message(Json content) {
  Json message = Json::object();
  message["content"] = std::move(content);
  message["role"] = "user";
  return message;
}

// The input's items move into the messages.
Json messages_from_input(Json input) {
  Json messages = Json::array();
  if (input.is_array()) {
    messages.get_ref<Json::array_t&>().reserve(input.size());
    for (Json& item : input) messages.push_back(input_item_to_message(std::move(item)));
  } else if (input.is_string()) {
    // A plain string such as "hi" becomes a single user message with that content. Input that is
    // neither array nor string is kept as its JSON text in the line below.
    messages.push_back(user_message(std::move(input)));
  } else {
    messages.push_back(user_message(compact_json(input)));
  }
  return messages;
}

// A user message whose content is exactly one tool_result part becomes a tool message.
void convert_lone_tool_result(Json& message) {
  if (!is_text(json_member(message, "role"), "user")) return;
  const Json* content = json_member(message, "content");
  // With a second part beside the tool result, the message stays as it is, since one tool message
  // could not hold both.
  if (content == nullptr || !content->is_array() || content->size() != 1) return;
  const Json& part = content->front();
  if (!is_text(json_member(part, "type"), "tool_result")) return;
  const Json* tool_use_id = json_member(part, "tool_use_id");
  const Json* result = json_member(part, "content");
  // The new message is built from copies before message is overwritten, because part, result and
  // tool_use_id all point into the old value. A missing id or result becomes an empty string.
  Json tool_message = {{"content", result ? *result : Json("")},
                       {"role", "tool"},
                       {"tool_call_id", tool_use_id ? *tool_use_id : Json("")}};
  message = std::move(tool_message);
}

std::uint64_t array_size(const Json& body, std::string_view key) {
  const Json* value = json_member(body, key);
  return value != nullptr && value->is_array() ? value->size() : 0;
}

}  // namespace

Json normalize_message_role(Json message) {
  if (Json* role = json_member(message, "role"); is_text(role, "developer")) *role = "system";
  return message;
}

Json input_item_to_message(Json item) {
  // An item with a role is already a message and passes through. One with only content keeps that
  // content and loses its other members. An item with neither, such as a function_call_output
  // holding just an output, is sent as a user message containing its whole JSON text.
  if (json_member(item, "role") != nullptr) return normalize_message_role(std::move(item));
  if (Json* content = json_member(item, "content")) return user_message(std::move(*content));
  return user_message(compact_json(item));
}

NormalizedAgentRequest normalize_agent_request(Json body, std::optional<std::uint64_t> default_num_predict,
                                               std::optional<std::uint64_t> default_num_ctx) {
  NormalizedAgentRequest result;
  AgentRequestDebug& debug = result.debug;
  if (body.is_object()) {
    if (const auto input = body.find("input"); input != body.end()) {
      debug.had_input_field = true;
      // The messages must be built before the erase, which destroys the input value. The
      // assignment after it replaces any messages the client sent alongside the input.
      Json messages = messages_from_input(std::move(*input));
      body.erase(input);
      body["messages"] = std::move(messages);
      debug.normalized = true;
    }
    if (const auto tools = body.find("tools"); tools != body.end()) {
      Json converted = Json::array();
      if (tools->is_array()) {
        for (Json& tool : *tools) {
          // Tools for which the conversion returns nothing are dropped, and a tools member that is
          // not an array ends up as an empty array.
          if (auto function_tool = convert_agent_tools(std::move(tool)))
            converted.push_back(std::move(*function_tool));
        }
      }
      *tools = std::move(converted);
      debug.normalized = true;
    }
    for (const std::string_view key : kResponsesOnlyMembers) {
      if (body.erase(key) > 0) debug.normalized = true;
    }
    if (Json* messages = json_member(body, "messages"); messages != nullptr && messages->is_array()) {
      for (Json& message : *messages) {
        message = normalize_message_role(std::move(message));
        convert_lone_tool_result(message);
      }
    }
  }
  // What was added is kept in the result so that remove_added_usage_option can later take out
  // exactly that.
  result.usage_option = add_stream_usage_option(body);
  if (result.usage_option != AddedUsageOption::none) debug.normalized = true;
  if (apply_default_num_predict(body, default_num_predict)) debug.normalized = true;
  if (apply_default_num_ctx(body, default_num_ctx)) debug.normalized = true;

  if (const Json* model = json_member(body, "model"); model != nullptr && model->is_string()) {
    debug.model = model->get<std::string>();
  }
  const Json* stream = json_member(body, "stream");
  debug.stream = stream != nullptr && stream->is_boolean() && stream->get<bool>();
  // Counts describe the rewritten body: an input array of three items counts as three messages,
  // and dropped tools are not counted.
  debug.message_count = array_size(body, "messages");
  debug.tool_count = array_size(body, "tools");
  debug.response_format = ChatApiKind::chat_completions;
  result.body = std::move(body);
  return result;
}

}  // namespace zurera
