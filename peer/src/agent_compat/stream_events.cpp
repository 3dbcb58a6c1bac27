/*
 * Builds the data lines that deliver complete tool calls to a streaming client, either as
 * chat-completion chunks or as Responses events. The mode in the stream state picks the form, and
 * lines are appended to the caller's list in sending order. Both forms read their calls through
 * the same field extraction, so they share its fallbacks.
 */
#include "agent_compat/stream_events.hpp"

namespace zurera {
namespace {

struct CallFields {
  Json id;
  Json name;
  Json arguments;
};

CallFields call_fields(const Json& call) {
  const Json* id = json_member(call, "id");
  const Json* function = json_member(call, "function");
  const Json* name = function ? json_member(*function, "name") : nullptr;
  const Json* arguments = function ? json_member(*function, "arguments") : nullptr;
  // Each field is a string after this, whatever the call held. The get_ref on arguments further
  // down relies on that, as it would throw on another type.
  return {id != nullptr && id->is_string() ? *id : Json("call_unknown"),
          name != nullptr && name->is_string() ? *name : Json(""),
          arguments != nullptr && arguments->is_string() ? *arguments : Json("{}")};
}

}  // namespace

std::string data_line(const Json& value) {
  // No line ending is added here.
  std::string line = "data: ";
  append_compact_json(line, value);
  return line;
}

Json stream_choice(Json delta, Json finish_reason) {
  return {{"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}, {"index", 0}};
}

Json make_chat_chunk(const AgentStreamState& state, Json choices) {
  return {{"choices", std::move(choices)},
          {"created", state.captured_created ? *state.captured_created : state.source.unix_seconds()},
          {"id", state.captured_id ? *state.captured_id : std::string("chatcmpl-zureRA")},
          {"model", state.captured_model ? *state.captured_model : std::string("unknown")},
          {"object", "chat.completion.chunk"}};
}

void emit_stream_tool_calls(const AgentStreamState& state, const Json& calls, std::vector<std::string>& out) {
  if (state.responses_mode) {
    responses_stream_events(calls, state.source, out);
    return;
  }
  if (!calls.is_array()) return;
  const auto chunk_line = [&](Json delta, Json finish_reason = nullptr) {
    out.push_back(data_line(
        make_chat_chunk(state, Json::array({stream_choice(std::move(delta), std::move(finish_reason))}))));
  };
  // The role goes out first, then the chunks of each call, then the finish. Two calls with
  // arguments give 1 + 2 * 2 + 1 = 6 lines; an empty array still gives the first and the last.
  chunk_line({{"role", "assistant"}});
  for (const Json& call : calls) {
    const Json* index_value = json_member(call, "index");
    const std::uint64_t index = index_value ? json_u64(*index_value).value_or(0) : 0;
    CallFields fields = call_fields(call);
    // The opening chunk carries id and name with empty arguments, because clients append argument
    // pieces to what they already hold. Sending the arguments here and again below would double
    // them.
    chunk_line({{"tool_calls", Json::array({{{"function", {{"arguments", ""}, {"name", fields.name}}},
                                             {"id", fields.id},
                                             {"index", index},
                                             {"type", "function"}}})}});
    // Only arguments given as an empty string skip the second chunk; missing ones have become "{}"
    // and are sent.
    if (!fields.arguments.get_ref<const std::string&>().empty()) {
      chunk_line({{"tool_calls", Json::array({{{"function", {{"arguments", std::move(fields.arguments)}}},
                                               {"index", index}}})}});
    }
  }
  // The empty delta is spelled as an object because a default-made Json is null.
  chunk_line(Json::object(), "tool_calls");
}

void responses_stream_events(const Json& calls, const IdClock& source, std::vector<std::string>& out) {
  if (!calls.is_array()) return;
  Json output = Json::array();
  // Counts the calls by position; a call's own index member is not consulted here.
  std::uint64_t output_index = 0;
  for (const Json& call : calls) {
    const CallFields fields = call_fields(call);
    // Each call is announced with empty arguments and then completed by the event that carries
    // them in full, so two calls give 2 * 2 + 1 = 5 lines with the closing event.
    out.push_back(data_line(
        {{"item",
          {{"arguments", ""}, {"call_id", fields.id}, {"name", fields.name}, {"type", "function_call"}}},
         {"output_index", output_index},
         {"type", "response.output_item.added"}}));
    out.push_back(data_line({{"arguments", fields.arguments},
                             {"call_id", fields.id},
                             {"name", fields.name},
                             {"type", "response.function_call_arguments.done"}}));
    // Collected so that the closing event repeats all finished calls, for clients that read only
    // that one.
    output.push_back({{"arguments", fields.arguments},
                      {"call_id", fields.id},
                      {"name", fields.name},
                      {"status", "completed"},
                      {"type", "function_call"}});
    ++output_index;
  }
  // Sent even for an empty array, then with an empty output. The response id is generated here and
  // appears in no earlier event.
  out.push_back(data_line({{"response",
                            {{"id", new_response_id(source)},
                             {"object", "response"},
                             {"output", std::move(output)},
                             {"status", "completed"}}},
                           {"type", "response.completed"}}));
}

}  // namespace zurera
