/*
 * Turns chat-completions replies into Ollama chat replies, line by line from an event stream or in
 * one go from a whole reply. Each arriving piece goes through feed, which cuts it into lines for
 * convert_line; finish, called once at the end, converts the last line and writes the closing
 * object. The unfinished line, the latest usage and the error live on between calls, and once an
 * error is set both methods return without writing.
 */
#include "llm_registry/ollama_chunks.hpp"

#include <chrono>

#include "agent_compat/stream_pipeline.hpp"
#include "platform/core/text.hpp"
#include "platform/json/timestamp.hpp"

namespace zurera {

namespace {

// Spliced around the escaped text with content_suffix_, so the key order is kept by hand: done,
// message, model, and content before role.
constexpr std::string_view kContentPrefix = R"({"done":false,"message":{"content":)";
constexpr std::string_view kFinalMessage = R"(,"message":{"content":"","role":"assistant"})";

bool has_counts(const TokenUsage& usage) {
  return usage.prompt_tokens != 0 || usage.completion_tokens != 0;
}

}  // namespace

// The suffix is built in the body because content_suffix_ is declared before model_json_ and so is
// initialised first; an initialiser for it would read a string not yet constructed.
SseToOllamaChat::SseToOllamaChat(std::string_view model, std::size_t line_limit)
    : model_json_(compact_json(Json(std::string(model)))), line_limit_(line_limit) {
  content_suffix_.append(R"(,"role":"assistant"},"model":)").append(model_json_).append("}\n");
}

void SseToOllamaChat::feed(std::string_view text, std::string& out) {
  if (error_) return;
  // An event-stream line ends at a line feed, a carriage return or both; the
  // empty line between the two of a pair is no event and converts to nothing.
  // The buffer holds no line end, so only the new text is searched: the first
  // line the text ends is the buffer and its head, the others lie in it.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) break;
    const std::string_view part = text.substr(start, end - start);
    // A line lying wholly in the new text is converted in place; only one begun in an earlier
    // piece is joined in the buffer.
    if (buffer_.empty()) {
      convert_line(part, out);
    } else {
      buffer_.append(part);
      convert_line(buffer_, out);
      buffer_.clear();
    }
    start = end + 1;
  }
  const std::string_view tail = text.substr(start);
  // Lines completed earlier in this same call are already in out when the tail sets the error.
  if (buffer_.size() + tail.size() > line_limit_) {
    error_ = line_too_long_text(line_limit_);
    buffer_ = std::string();
    return;
  }
  buffer_.append(tail);
}

void SseToOllamaChat::finish(std::string& out) {
  if (error_) return;
  if (!buffer_.empty()) {
    const std::string tail = std::move(buffer_);
    buffer_.clear();
    convert_line(tail, out);
  }
  // Tested only after the tail is converted, since the tail may hold the stream's only event.
  if (!saw_event_) {
    error_ = std::string(kNoEventsText);
    return;
  }
  // Ascending keys put the two counts on either side of message and model: 11 prompt and 7
  // completion tokens give eval_count 7 first and prompt_eval_count 11 last.
  out.append(R"({"done":true)");
  if (usage_) out.append(R"(,"eval_count":)").append(std::to_string(usage_->completion_tokens));
  out.append(kFinalMessage);
  out.append(R"(,"model":)").append(model_json_);
  if (usage_) out.append(R"(,"prompt_eval_count":)").append(std::to_string(usage_->prompt_tokens));
  out.append("}\n");
}

void SseToOllamaChat::convert_line(std::string_view raw, std::string& out) {
  const std::string_view line = platform::core::trim_unicode(raw);
  if (!line.starts_with("data:")) return;
  const std::string_view payload = platform::core::trim_unicode(line.substr(5));
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  const std::optional<Json> value = parse_json_value(payload);
  if (!value) return;
  // Set before the text is looked at, so an event with choices but no text counts as an answer
  // though it writes no line.
  if (const Json* choices = json_member(*value, "choices"); choices != nullptr && choices->is_array())
    saw_event_ = true;
  // A later usage replaces an earlier one, but one with both counts zero is ignored and cannot
  // wipe out real counts.
  if (auto usage = usage_from_value(*value); usage && has_counts(*usage)) usage_ = usage;
  const std::optional<std::string> text = first_choice_text(*value);
  if (!text) return;
  out.append(kContentPrefix);
  append_compact_json(out, Json(*text));
  out.append(content_suffix_);
}

std::string ollama_whole_chat_reply(const Json& reply, std::string_view model) {
  std::string content;
  if (const Json* choices = json_member(reply, "choices");
      choices != nullptr && choices->is_array() && !choices->empty()) {
    if (const Json* message = json_member(choices->front(), "message")) {
      if (const std::string* text = json_text_member(*message, "content")) content = *text;
    }
  }
  Json object = {{"created_at", ollama_created_at()},
                 {"done", true},
                 {"message", {{"content", std::move(content)}, {"role", "assistant"}}},
                 {"model", std::string(model)}};
  if (const auto usage = usage_from_value(reply); usage && has_counts(*usage)) {
    object["eval_count"] = usage->completion_tokens;
    object["prompt_eval_count"] = usage->prompt_tokens;
  }
  return compact_json(object);
}

// JSON escapes a line feed inside the text, so the object stays on one line and the only raw line
// feed is the one ending it.
std::string ndjson_error_line(std::string_view text) {
  std::string line = compact_json(Json{{"error", std::string(text)}});
  line.push_back('\n');
  return line;
}

std::string ollama_created_at() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Splits the count into whole seconds and the rest: 1'250'000'000 ns become 1 second and
  // 250'000'000 nanos.
  const platform::json::Timestamp now{.seconds = nanos / 1'000'000'000,
                                      .nanos = static_cast<std::uint32_t>(nanos % 1'000'000'000)};
  return platform::json::format_rfc3339(now, platform::json::Fraction::automatic,
                                        platform::json::UtcSuffix::offset);
}

}  // namespace zurera
