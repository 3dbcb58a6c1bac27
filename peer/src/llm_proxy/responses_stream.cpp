/*
 * Turns a stream of chat-completion lines into Responses API events, one input line at a time.
 * Lines enter through `feed`, which passes on what it can't read as an event, sends chunks to
 * `on_chunk` and events already in Responses form to `on_rewrite_event`. The chunk path keeps
 * either one message or a set of tool calls open: text closes the calls, a call delta closes the
 * message, and each closed item is added to `output_`. Output indexes come from one counter shared
 * by both paths. The `[DONE]` line closes what is still open and sends the final event built from
 * `output_` and `usage_`.
 */
#include "llm_proxy/responses_stream.hpp"

#include <algorithm>

#include "agent_compat/stream_events.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace {

std::string item_id(std::string_view prefix, const IdClock& source) {
  return std::string(prefix) + source.uuid_hex();
}

Json output_text_part(const std::string& text) {
  return {{"annotations", Json::array()}, {"text", text}, {"type", "output_text"}};
}

}  // namespace

ResponsesStreamShaper::ResponsesStreamShaper(const IdClock& source) : source_(source) {}

// Numbers the event just before it is written, so numbers follow the order of calls: the first
// event gets 0, the next 1. Callers must therefore emit events in the order the client should see
// them.
void ResponsesStreamShaper::event(Json value, std::vector<std::string>& out) {
  value["sequence_number"] = sequence_++;
  out.push_back(data_line(value));
}

// Builds the snapshot for both the opening and the closing event. `output` stays an empty array
// and usage is left out unless the status is "completed", and usage is also left out when no chunk
// carried it.
Json ResponsesStreamShaper::response_object(std::string_view status) const {
  Json response = {{"created_at", created_at_},
                   {"id", response_id_},
                   {"model", model_},
                   {"object", "response"},
                   {"output", status == "completed" ? output_ : Json::array()},
                   {"status", status}};
  if (status == "completed" && !usage_.is_null()) response["usage"] = usage_;
  return response;
}

void ResponsesStreamShaper::start(const Json* chunk, std::vector<std::string>& out) {
  // Every path that may be first calls this, so the guard keeps `response.created` to one per
  // stream and the id and time the same in the closing event.
  if (started_) return;
  started_ = true;
  response_id_ = new_response_id(source_);
  created_at_ = source_.unix_seconds();
  // The model is read only from the chunk that opens the response. When a null pointer opens it,
  // `model_` stays JSON null.
  if (chunk != nullptr) {
    if (const std::string* model = json_text_member(*chunk, "model")) model_ = *model;
  }
  event({{"response", response_object("in_progress")}, {"type", "response.created"}}, out);
}

void ResponsesStreamShaper::feed(std::string_view line, std::vector<std::string>& out) {
  // Trimming serves the tests only; a line that is passed on goes out exactly as it came.
  const std::string_view trimmed = platform::core::trim_unicode(line);
  if (!trimmed.starts_with("data:")) {
    out.emplace_back(line);
    return;
  }
  const std::string_view payload = platform::core::trim_unicode(trimmed.substr(5));
  if (payload == "[DONE]") {
    // A second end marker is still forwarded, but must not produce a second `response.completed`.
    if (!completed_) complete(out);
    out.emplace_back(line);
    return;
  }
  std::optional<Json> value = parse_json_value(payload);
  if (!value || !value->is_object()) {
    out.emplace_back(line);
    return;
  }
  const std::string* type = json_text_member(*value, "type");
  if (type != nullptr && type->starts_with("response.")) {
    // `type` points into `*value`, which the next line moves away, so the handler gets a view of
    // this copy instead.
    const std::string kind = *type;
    on_rewrite_event(std::move(*value), kind, out);
    return;
  }
  if (json_member(*value, "choices") != nullptr || json_member(*value, "usage") != nullptr) {
    // Once the closing event is out, a late chunk is dropped, since its items could no longer
    // appear in the finished response.
    if (!completed_) on_chunk(*value, out);
    return;
  }
  out.emplace_back(line);
}

void ResponsesStreamShaper::on_chunk(const Json& chunk, std::vector<std::string>& out) {
  start(&chunk, out);
  // Usage is read before the choices are checked, because a chunk may carry usage with an empty
  // choices array. A missing or unreadable count becomes 0, the total is not summed here, and a
  // later usage object replaces an earlier one.
  if (const Json* usage = json_member(chunk, "usage"); usage != nullptr && usage->is_object()) {
    const auto count = [&](std::string_view key) {
      const Json* member = json_member(*usage, key);
      return member != nullptr ? json_u64(*member).value_or(0) : 0;
    };
    usage_ = {{"input_tokens", count("prompt_tokens")},
              {"output_tokens", count("completion_tokens")},
              {"total_tokens", count("total_tokens")}};
  }
  const Json* choices = json_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return;
  // Only the first choice is streamed.
  const Json* delta = json_member(choices->front(), "delta");
  if (delta == nullptr) return;
  const std::string* content = json_text_member(*delta, "content");
  // Empty content must not open a message, or a chunk carrying just a role would yield an empty
  // item and close the open tool calls.
  if (content != nullptr && !content->empty()) {
    add_text(*content, out);
  }
  if (const Json* calls = json_member(*delta, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const Json& call : *calls) add_tool_call_delta(call, out);
  }
}

void ResponsesStreamShaper::add_text(const std::string& text, std::vector<std::string>& out) {
  close_tool_calls(out);
  // The first fragment announces the item and its single content part; later ones only add a
  // delta. Text, then a call, then text again gives three items with output indexes 0, 1 and 2.
  if (!message_id_) {
    message_id_ = item_id("msg_", source_);
    message_index_ = next_output_index_++;
    message_text_.clear();
    event({{"item",
            {{"content", Json::array()},
             {"id", *message_id_},
             {"role", "assistant"},
             {"status", "in_progress"},
             {"type", "message"}}},
           {"output_index", message_index_},
           {"type", "response.output_item.added"}},
          out);
    event({{"content_index", 0},
           {"item_id", *message_id_},
           {"output_index", message_index_},
           {"part", output_text_part("")},
           {"type", "response.content_part.added"}},
          out);
  }
  message_text_ += text;
  event({{"content_index", 0},
         {"delta", text},
         {"item_id", *message_id_},
         {"output_index", message_index_},
         {"type", "response.output_text.delta"}},
        out);
}

void ResponsesStreamShaper::close_message(std::vector<std::string>& out) {
  if (!message_id_) return;
  // The id is copied because the reset, which marks the message closed, comes before the events
  // that still need it. The index and text stay untouched until those are out.
  const std::string id = *message_id_;
  message_id_.reset();
  event({{"content_index", 0},
         {"item_id", id},
         {"output_index", message_index_},
         {"text", message_text_},
         {"type", "response.output_text.done"}},
        out);
  event({{"content_index", 0},
         {"item_id", id},
         {"output_index", message_index_},
         {"part", output_text_part(message_text_)},
         {"type", "response.content_part.done"}},
        out);
  Json item = {{"content", Json::array({output_text_part(message_text_)})},
               {"id", id},
               {"role", "assistant"},
               {"status", "completed"},
               {"type", "message"}};
  // The copy for the final response is taken first, as the next statement moves the item into its
  // event.
  output_.push_back(item);
  event({{"item", std::move(item)}, {"output_index", message_index_}, {"type", "response.output_item.done"}},
        out);
  message_text_.clear();
}

void ResponsesStreamShaper::add_tool_call_delta(const Json& delta, std::vector<std::string>& out) {
  close_message(out);
  const Json* index_value = json_member(delta, "index");
  // A delta without a readable index counts as index 0, so such fragments gather in one call.
  const std::uint64_t index = index_value != nullptr ? json_u64(*index_value).value_or(0) : 0;
  const Json* function = json_member(delta, "function");
  const std::string* name = function != nullptr ? json_text_member(*function, "name") : nullptr;
  auto found = tool_calls_.find(index);
  // The first delta for an index announces the call, with a generated call id if the chunk gives
  // none. Several calls may stay open together, each collecting its own arguments.
  if (found == tool_calls_.end()) {
    ToolCall call;
    call.item_id = item_id("fc_", source_);
    const std::string* id = json_text_member(delta, "id");
    call.call_id = id != nullptr ? *id : new_tool_call_id(source_);
    if (name != nullptr) call.name = *name;
    call.output_index = next_output_index_++;
    found = tool_calls_.emplace(index, std::move(call)).first;
    const ToolCall& added = found->second;
    event({{"item",
            {{"arguments", ""},
             {"call_id", added.call_id},
             {"id", added.item_id},
             {"name", added.name},
             {"status", "in_progress"},
             {"type", "function_call"}}},
           {"output_index", added.output_index},
           {"type", "response.output_item.added"}},
          out);
  } else if (name != nullptr && found->second.name.empty()) {
    // A name that arrives late can't change the announcement already sent; it shows in the closing
    // events and the final output.
    found->second.name = *name;
  }
  ToolCall& call = found->second;
  const std::string* fragment = function != nullptr ? json_text_member(*function, "arguments") : nullptr;
  // An opening delta often has a name but no arguments yet; it announces the call without an empty
  // delta event.
  if (fragment == nullptr || fragment->empty()) return;
  call.arguments += *fragment;
  event({{"delta", *fragment},
         {"item_id", call.item_id},
         {"output_index", call.output_index},
         {"type", "response.function_call_arguments.delta"}},
        out);
}

void ResponsesStreamShaper::close_tool_calls(std::vector<std::string>& out) {
  std::vector<ToolCall> calls;
  // The calls are moved out and the map cleared, so a later delta that reuses an index opens a new
  // item.
  for (auto& [index, call] : tool_calls_) calls.push_back(std::move(call));
  tool_calls_.clear();
  // The map is ordered by chunk index, not by announcement. If index 1 was announced first with
  // output index 0 and index 0 second with 1, sorting closes index 1 first.
  std::sort(calls.begin(), calls.end(),
            [](const ToolCall& a, const ToolCall& b) { return a.output_index < b.output_index; });
  for (const ToolCall& call : calls) {
    event({{"arguments", call.arguments},
           {"item_id", call.item_id},
           {"name", call.name},
           {"output_index", call.output_index},
           {"type", "response.function_call_arguments.done"}},
          out);
    Json item = {{"arguments", call.arguments}, {"call_id", call.call_id}, {"id", call.item_id},
                 {"name", call.name},           {"status", "completed"},   {"type", "function_call"}};
    output_.push_back(item);
    event({{"item", std::move(item)},
           {"output_index", call.output_index},
           {"type", "response.output_item.done"}},
          out);
  }
}

void ResponsesStreamShaper::on_rewrite_event(Json value, std::string_view type,
                                             std::vector<std::string>& out) {
  start(nullptr, out);
  // This event isn't forwarded: its output items are kept for the closing event, and the stream
  // stays open for further chunks.
  if (type == "response.completed") {
    // Its function calls join the one completion sent at the end.
    if (const Json* response = json_member(value, "response")) {
      if (const Json* items = json_member(*response, "output"); items != nullptr && items->is_array()) {
        for (const Json& item : *items) output_.push_back(item);
      }
    }
    return;
  }
  if (type == "response.output_item.added") {
    // Open items are closed before the new index is taken, so their closing events precede this
    // announcement.
    close_message(out);
    close_tool_calls(out);
    const std::uint64_t index = next_output_index_++;
    value["output_index"] = index;
    if (const Json* item = json_member(value, "item")) {
      if (const std::string* call_id = json_text_member(*item, "call_id")) rewrite_calls_[*call_id] = index;
    }
  } else if (type == "response.function_call_arguments.done") {
    const std::string* call_id = json_text_member(value, "call_id");
    const auto found = call_id != nullptr ? rewrite_calls_.find(*call_id) : rewrite_calls_.end();
    // An unknown or missing call id leaves the event's own index as it was.
    if (found != rewrite_calls_.end()) value["output_index"] = found->second;
  }
  out.push_back(data_line(value));
}

void ResponsesStreamShaper::complete(std::vector<std::string>& out) {
  start(nullptr, out);
  // Both closers must run before the response object is built, because they put the last items
  // into `output_`. With nothing open they emit nothing.
  close_message(out);
  close_tool_calls(out);
  completed_ = true;
  event({{"response", response_object("completed")}, {"type", "response.completed"}}, out);
}

}  // namespace zurera
