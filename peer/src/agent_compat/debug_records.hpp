#pragma once
// What the proxy made of the last agent request and of its reply, and their JSON
// forms (members in declaration order, as GET /debug/agent shows them).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent_compat/env_switch.hpp"

namespace zurera {

// The API a chat request came in on.
enum class ChatApiKind { chat_completions, responses_api };

// "chat_completions" or "responses_api".
std::string_view serialize_chat_api_kind(ChatApiKind kind);

struct AgentRequestDebug {
  std::optional<std::string> model;
  bool stream = false;
  std::uint64_t message_count = 0;
  std::uint64_t tool_count = 0;
  bool normalized = false;
  bool had_input_field = false;
  ChatApiKind response_format = ChatApiKind::chat_completions;

  bool operator==(const AgentRequestDebug&) const = default;
};

struct AgentResponseDebug {
  bool had_structured_tool_calls = false;
  bool rewrote_text_tool_call = false;
  std::optional<std::string> finish_reason;
  std::optional<std::string> content_preview;

  bool operator==(const AgentResponseDebug&) const = default;
};

struct AgentDebugSnapshot {
  std::optional<AgentRequestDebug> request;
  std::optional<AgentResponseDebug> response;
};

nlohmann::ordered_json to_ordered_json(const AgentRequestDebug& record);
nlohmann::ordered_json to_ordered_json(const AgentResponseDebug& record);
nlohmann::ordered_json to_ordered_json(const AgentDebugSnapshot& snapshot);

inline constexpr std::size_t kContentPreviewBytes = 200;

// The start of a reply text: whole up to 200 bytes, else its first 200 bytes (cut
// back to a character boundary) followed by "…".
std::string make_content_preview(std::string_view text);

// The "agent request" / "agent response" log events.
void write_agent_request_log(const AgentRequestDebug& record);
void write_agent_response_log(const AgentResponseDebug& record);
// The same, written only when ZURERA_AGENT_DEBUG (as read_env reads it) is on.
void log_agent_request_debug(const AgentRequestDebug& record, const EnvReader& read_env = read_process_env);
void log_agent_response_debug(const AgentResponseDebug& record, const EnvReader& read_env = read_process_env);

}  // namespace zurera
