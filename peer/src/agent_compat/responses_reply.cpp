/*
 * Converts a finished chat completion into a Responses-style reply. Only the first choice is used;
 * its text becomes a message item, followed by one item for each tool call. If there is no usable
 * choice, the reply is still built, with an empty output list.
 */
#include "agent_compat/responses_reply.hpp"

#include "agent_compat/message_text.hpp"

namespace zurera {
namespace {

// Text member of a tool call's "function", or fallback.
Json function_text(const Json& call, std::string_view key, std::string_view fallback) {
  const Json* function = json_member(call, "function");
  const Json* value = function ? json_member(*function, key) : nullptr;
  // Only string values are taken over, so arguments given as an object are replaced by the
  // fallback.
  return value != nullptr && value->is_string() ? *value : Json(fallback);
}

}  // namespace

Json chat_completion_to_response(const Json& completion, const IdClock& source) {
  Json output = Json::array();
  const Json* choices = json_member(completion, "choices");
  const Json* message = choices != nullptr && choices->is_array() && !choices->empty()
                            ? json_member(choices->front(), "message")
                            : nullptr;
  if (message != nullptr) {
    const std::string text = message_content_text(*message);
    // A reply made only of tool calls, with null or empty content, gets no message item.
    if (!text.empty()) {
      output.push_back({{"content", Json::array({{{"text", text}, {"type", "output_text"}}})},
                        {"role", "assistant"},
                        {"type", "message"}});
    }
    if (const Json* calls = json_member(*message, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const Json& call : *calls) {
        const Json* id = json_member(call, "id");
        // Missing arguments become "{}" so that a client parsing them still finds valid JSON.
        output.push_back({{"arguments", function_text(call, "arguments", "{}")},
                          {"call_id", id != nullptr && id->is_string() ? *id : Json("call_unknown")},
                          {"name", function_text(call, "name", "")},
                          {"status", "completed"},
                          {"type", "function_call"}});
      }
    }
  }
  const Json* model = json_member(completion, "model");
  // The time and the id are made fresh from the source; the completion's own id and creation time
  // are not carried over.
  return {{"created_at", source.unix_seconds()},
          {"id", new_response_id(source)},
          {"model", model ? *model : Json(nullptr)},
          {"object", "response"},
          {"output", std::move(output)},
          {"status", "completed"}};
}

}  // namespace zurera
