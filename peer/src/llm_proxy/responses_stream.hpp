#pragma once
// A streamed reply to POST /v1/responses in the event form that Responses-API
// clients read. The streamed reply rewrite leaves chat-completion chunks in the
// stream (and its own events for tool calls written as text); this shaper,
// placed after it, turns the chunks into the Responses event sequence:
//   response.created,
//   per text:      response.output_item.added (message), response.content_part.added,
//                  response.output_text.delta..., response.output_text.done,
//                  response.content_part.done, response.output_item.done,
//   per tool call: response.output_item.added (function_call),
//                  response.function_call_arguments.delta..., ...arguments.done,
//                  response.output_item.done,
//   response.completed (every output item, and the usage when the reply had one),
// then the end marker. The rewrite's own function-call events pass through
// (their output_index counted after the items before them, and given to the
// arguments event too, where clients look the call up), and its
// response.completed is folded into the one at the end.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_compat/id_clock.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

class ResponsesStreamShaper {
 public:
  explicit ResponsesStreamShaper(const IdClock& source = system_id_clock());

  // One output line of the rewrite; the lines to send in its place go to out.
  void feed(std::string_view line, std::vector<std::string>& out);

 private:
  struct ToolCall {
    std::string item_id;
    std::string call_id;
    std::string name;
    std::string arguments;
    std::uint64_t output_index = 0;
  };

  void event(Json value, std::vector<std::string>& out);
  void start(const Json* chunk, std::vector<std::string>& out);
  void on_chunk(const Json& chunk, std::vector<std::string>& out);
  void on_rewrite_event(Json value, std::string_view type, std::vector<std::string>& out);
  void add_text(const std::string& text, std::vector<std::string>& out);
  void add_tool_call_delta(const Json& delta, std::vector<std::string>& out);
  void close_message(std::vector<std::string>& out);
  void close_tool_calls(std::vector<std::string>& out);
  void complete(std::vector<std::string>& out);
  Json response_object(std::string_view status) const;

  IdClock source_;
  bool started_ = false;
  bool completed_ = false;
  std::string response_id_;
  std::uint64_t created_at_ = 0;
  Json model_ = nullptr;
  std::uint64_t sequence_ = 0;
  std::uint64_t next_output_index_ = 0;
  // The open message item.
  std::optional<std::string> message_id_;
  std::uint64_t message_index_ = 0;
  std::string message_text_;
  // Open tool calls of the chunks, by their index in the chunk.
  std::map<std::uint64_t, ToolCall> tool_calls_;
  // Output index of each call the rewrite announced, by call id.
  std::map<std::string, std::uint64_t, std::less<>> rewrite_calls_;
  // Finished output items in output order.
  Json output_ = Json::array();
  Json usage_ = nullptr;
};

}  // namespace zurera
