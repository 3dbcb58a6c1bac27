/*
 * Extracts token counts and reply text from an LLM server's JSON, whether it comes as a whole body
 * or in chunks. Both ways cut the input into lines, parse each as one JSON value and look for
 * counts in it, and the last line that has them wins. Lines that do not parse are passed over
 * without an error.
 */
#include "token_usage.hpp"

#include "platform/core/text.hpp"
#include "platform/json/reader.hpp"

namespace zurera {

namespace {

constexpr std::string_view kDataPrefix = "data: ";

// A count: a JSON integer that is not negative; its low 32 bits.
std::optional<std::uint32_t> count_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Larger values wrap: 4294967301 gives 5.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

std::optional<TokenUsage> usage_of_line(std::string_view line) {
  auto value = parse_stream_line(line);
  if (!value) return std::nullopt;
  return usage_from_value(*value);
}

// A line without its LF and the CR before it.
std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The pointer refers into `value` and lasts no longer than it does. Null for a non-object lets
// lookups be chained without type checks.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> non_empty_string(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<nlohmann::json> parse_stream_line(std::string_view line) {
  std::string_view text = platform::core::trim_unicode(line);
  if (text.empty() || text == "[DONE]" || text == "data: [DONE]") return std::nullopt;
  if (text.starts_with(kDataPrefix)) text.remove_prefix(kDataPrefix.size());
  platform::json::Reader reader(text);
  nlohmann::json value;
  // finish() demands that nothing follows the value, so a line cut off midway or with trailing
  // text gives no result.
  if (!reader.read_value(value) || !reader.finish()) return std::nullopt;
  return value;
}

std::optional<TokenUsage> usage_from_value(const nlohmann::json& value) {
  if (const auto* usage = member(value, "usage")) {
    if (usage->is_object()) {
      const std::uint32_t prompt = count_of(*usage, "prompt_tokens").value_or(0);
      const std::uint32_t completion = count_of(*usage, "completion_tokens").value_or(0);
      // Without a written total, 12 and 30 give 42. If all three are 0, the object counts as
      // absent and the "done" form below is tried.
      const std::uint32_t total = count_of(*usage, "total_tokens").value_or(prompt + completion);
      if (prompt != 0 || completion != 0 || total != 0) return TokenUsage{prompt, completion, total};
    }
  }
  const auto* done = member(value, "done");
  if (done == nullptr || !done->is_boolean() || !done->get<bool>()) return std::nullopt;
  const std::uint32_t prompt = count_of(value, "prompt_eval_count").value_or(0);
  const std::uint32_t completion = count_of(value, "eval_count").value_or(0);
  if (prompt == 0 && completion == 0) return std::nullopt;
  return TokenUsage{prompt, completion, static_cast<std::uint32_t>(prompt + completion)};
}

std::optional<TokenUsage> usage_from_reply_body(std::string_view body) {
  std::optional<TokenUsage> result;
  while (!body.empty()) {
    const auto end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    if (auto usage = usage_of_line(strip_line_end(line))) result = usage;
    // The last line needs no LF: it has been read by now, and only then does the loop stop.
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return result;
}

std::optional<TokenUsage> scan_stream_chunk_usage(StreamUsageBuffer& buffer, std::string_view chunk) {
  buffer.text_.append(chunk);
  // The view is taken after the append, which may move the buffer's storage.
  const std::string_view text = buffer.text_;
  for (;;) {
    const auto end = text.find('\n', buffer.scanned_);
    if (end == std::string_view::npos) break;
    if (auto usage = usage_of_line(strip_line_end(text.substr(buffer.scanned_, end - buffer.scanned_)))) {
      buffer.complete_usage_ = usage;
    }
    // scanned_ marks the start of the first line without its LF, so no complete line is parsed
    // twice. After "a\nb" it is 2, and the next chunk continues "b".
    buffer.scanned_ = end + 1;
  }
  if (buffer.scanned_ < text.size()) {
    // The unfinished tail may already be whole JSON, so its counts are returned, but not stored:
    // the line can still grow and is read again with the next chunk.
    if (auto usage = usage_of_line(text.substr(buffer.scanned_))) return usage;
  }
  return buffer.complete_usage_;
}

// Streamed deltas are tried before a whole message, and plain "text" comes last. An empty string
// counts as missing, so the search goes on to the next place.
std::optional<std::string> first_choice_text(const nlohmann::json& value) {
  const auto* choices = member(value, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return std::nullopt;
  const auto& choice = choices->front();
  if (const auto* delta = member(choice, "delta")) {
    if (auto text = non_empty_string(member(*delta, "content"))) return text;
    if (auto text = non_empty_string(member(*delta, "text"))) return text;
  }
  if (const auto* message = member(choice, "message")) {
    if (auto text = non_empty_string(member(*message, "content"))) return text;
  }
  if (auto text = non_empty_string(member(choice, "text"))) return text;
  return std::nullopt;
}

}  // namespace zurera
