#include "agent_compat/tool_call_repair.hpp"

#include "agent_compat/message_text.hpp"
#include "agent_compat/tool_call_detect.hpp"

namespace zurera {

RepairedReply repair_text_tool_calls(Json reply, const IdClock& source) {
  RepairedReply result;
  AgentResponseDebug& debug = result.debug;
  Json* choices = json_member(reply, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    result.reply = std::move(reply);
    return result;
  }
  Json& choice = choices->front();
  if (const Json* finish = json_member(choice, "finish_reason"); finish != nullptr && finish->is_string()) {
    debug.finish_reason = finish->get<std::string>();
  }
  Json* message = json_member(choice, "message");
  if (message != nullptr) {
    const Json* calls = json_member(*message, "tool_calls");
    if (calls != nullptr && calls->is_array() && !calls->empty()) {
      debug.had_structured_tool_calls = true;
    } else {
      const std::string text = message_content_text(*message);
      debug.content_preview = make_content_preview(text);
      if (auto detected = detect_text_tool_calls(text, source)) {
        (*message)["content"] = nullptr;
        (*message)["tool_calls"] = std::move(*detected);
        choice["finish_reason"] = "tool_calls";
        debug.had_structured_tool_calls = true;
        debug.rewrote_text_tool_call = true;
      }
    }
  }
  result.reply = std::move(reply);
  return result;
}

}  // namespace zurera
