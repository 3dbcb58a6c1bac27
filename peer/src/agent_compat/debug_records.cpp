/*
 * Gives the debug records of a request and its reply two outward forms: ordered JSON for display
 * and one-line log events. An absent optional value becomes null in the JSON and the bare word
 * none in the log. The write functions log unconditionally, while the log functions first ask the
 * environment switch on each call and then hand over to them. Both log events go through one named
 * logger that is looked up, or made, at the time of writing.
 */
#include "agent_compat/debug_records.hpp"

#include <spdlog/spdlog.h>

#include <memory>

namespace zurera {
namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The optional text as the log shows it: quoted JSON text, or none.
std::string log_form(const std::optional<std::string>& text) {
  // The quotes keep a model really called none, logged as "none" in quotes, apart from an absent
  // one. With the replace handler, invalid UTF-8 yields replacement characters; the default
  // handler would throw from inside logging.
  return text ? nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "none";
}

// The logger of this module's events, made from the default logger on first use
// so that it writes through the same sinks and filter.
std::shared_ptr<spdlog::logger> agent_logger() {
  constexpr const char* kTarget = "peer::agent_compat";
  if (auto existing = spdlog::get(kTarget)) return existing;
  // The clone shares the sink objects of the default logger and copies its level as it stands at
  // this moment.
  auto made = spdlog::default_logger()->clone(kTarget);
  try {
    // Registration throws when the name is taken, which happens when two threads both get past the
    // lookup above. The loser then uses the winner's logger, or its own unregistered clone if the
    // second lookup finds nothing.
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(kTarget)) return existing;
  }
  return made;
}

}  // namespace

std::string_view serialize_chat_api_kind(ChatApiKind kind) {
  return kind == ChatApiKind::responses_api ? "responses_api" : "chat_completions";
}

nlohmann::ordered_json to_ordered_json(const AgentRequestDebug& record) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  json["model"] = optional_text(record.model);
  json["stream"] = record.stream;
  json["message_count"] = record.message_count;
  json["tool_count"] = record.tool_count;
  json["normalized"] = record.normalized;
  json["had_input_field"] = record.had_input_field;
  json["response_format"] = serialize_chat_api_kind(record.response_format);
  return json;
}

nlohmann::ordered_json to_ordered_json(const AgentResponseDebug& record) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["had_structured_tool_calls"] = record.had_structured_tool_calls;
  json["rewrote_text_tool_call"] = record.rewrote_text_tool_call;
  json["finish_reason"] = optional_text(record.finish_reason);
  json["content_preview"] = optional_text(record.content_preview);
  return json;
}

nlohmann::ordered_json to_ordered_json(const AgentDebugSnapshot& snapshot) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // An absent record is written as null, so both keys are present even before the first request.
  json["request"] = snapshot.request ? to_ordered_json(*snapshot.request) : nlohmann::ordered_json(nullptr);
  json["response"] =
      snapshot.response ? to_ordered_json(*snapshot.response) : nlohmann::ordered_json(nullptr);
  return json;
}

std::string make_content_preview(std::string_view text) {
  if (text.size() <= kContentPreviewBytes) return std::string(text);
  // Indexing text[cut] below stays in range because the text is longer than the limit here. For
  // example, if a two-byte character fills bytes 199 and 200, text[200] is a continuation byte, so
  // cut drops to 199 and the whole character is left out.
  std::size_t cut = kContentPreviewBytes;
  // Never end inside a multi-byte character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string preview(text.substr(0, cut));
  preview += "\u2026";
  return preview;
}

void write_agent_request_log(const AgentRequestDebug& record) {
  agent_logger()->info("agent request model={} stream={} messages={} tools={} normalized={}",
                       log_form(record.model), record.stream, record.message_count, record.tool_count,
                       record.normalized);
}

void write_agent_response_log(const AgentResponseDebug& record) {
  // The content preview is not part of this event; it appears in the JSON form only.
  agent_logger()->info("agent response structured_tool_calls={} rewrote={} finish_reason={}",
                       record.had_structured_tool_calls, record.rewrote_text_tool_call,
                       log_form(record.finish_reason));
}

void log_agent_request_debug(const AgentRequestDebug& record, const EnvReader& read_env) {
  if (agent_debug_enabled(read_env)) write_agent_request_log(record);
}

void log_agent_response_debug(const AgentResponseDebug& record, const EnvReader& read_env) {
  if (agent_debug_enabled(read_env)) write_agent_response_log(record);
}

}  // namespace zurera
