/*
 * Folds the lines of a collected chat stream into a single completion with one choice. Lines
 * without a payload and payloads that do not parse are skipped, so one bad line does not lose the
 * rest.
 */
#include "agent_compat/stream_collapse.hpp"

#include <optional>
#include <string>

#include "agent_compat/stream_lines.hpp"

namespace zurera {

Json collapse_chat_stream(std::string_view body) {
  std::string content;
  std::optional<Json> tool_calls;
  std::string finish_reason = "stop";
  for_each_body_line(body, [&](std::string_view line) {
    const auto payload = chunk_payload(line);
    if (!payload || *payload == "[DONE]") return;
    const auto chunk = parse_json_value(*payload);
    if (!chunk) return;
    const Json* choices = json_member(*chunk, "choices");
    // This also passes over the closing usage chunk, whose choices array is empty.
    if (choices == nullptr || !choices->is_array() || choices->empty()) return;
    const Json& choice = choices->front();
    if (const Json* delta = json_member(choice, "delta")) {
      if (const Json* calls = json_member(*delta, "tool_calls")) tool_calls = *calls;
      if (const Json* text = json_member(*delta, "content"); text != nullptr && text->is_string()) {
        // Text deltas add up in arrival order: "Hel" and then "lo" give "Hello".
        content += text->get_ref<const std::string&>();
      }
    }
    // Chunks before the last usually carry a null finish_reason, which must not overwrite the
    // value; "stop" remains if none is ever given.
    if (const Json* finish = json_member(choice, "finish_reason");
        finish != nullptr && finish->is_string() && !finish->get_ref<const std::string&>().empty()) {
      finish_reason = finish->get<std::string>();
    }
  });
  Json message = {{"role", "assistant"}};
  // Once tool calls were seen, content is null and the collected text is not returned.
  if (tool_calls) {
    message["content"] = nullptr;
    message["tool_calls"] = std::move(*tool_calls);
  } else {
    message["content"] = std::move(content);
  }
  return {{"choices", Json::array({{{"finish_reason", finish_reason}, {"message", std::move(message)}}})}};
}

}  // namespace zurera
