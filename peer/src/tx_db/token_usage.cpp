#include "tx_db/token_usage.hpp"

#include "agent_compat/stream_lines.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json_value.hpp"
#include "platform/json/reader.hpp"

namespace zurera {

namespace {

constexpr std::string_view kDataPrefix = "data: ";

// A count: a JSON integer that is not negative; its low 32 bits.
std::optional<std::uint32_t> count_of(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (member == nullptr) return std::nullopt;
  const auto count = json_u64(*member);
  if (!count) return std::nullopt;
  return static_cast<std::uint32_t>(*count);
}

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether some `quoted_key` in the text is followed by JSON white space, ':',
// white space and then `value_start`.
bool has_member_start(std::string_view text, std::string_view quoted_key, std::string_view value_start) {
  for (auto at = text.find(quoted_key); at != std::string_view::npos; at = text.find(quoted_key, at + 1)) {
    std::size_t pos = at + quoted_key.size();
    while (pos < text.size() && json_space(text[pos])) ++pos;
    if (pos == text.size() || text[pos] != ':') continue;
    ++pos;
    while (pos < text.size() && json_space(text[pos])) ++pos;
    if (text.substr(pos).starts_with(value_start)) return true;
  }
  return false;
}

// Whether a line can carry usage at all, without parsing it: usage_from_value
// needs an object with a "usage" object or "done": true. Unless some string is
// written with \u escapes, those keys stand in the text as they are. Servers
// send "usage":null on every chunk, so the value has to be looked at too.
bool may_carry_usage(std::string_view line) {
  const std::string_view text = platform::core::trim_unicode(line);
  if (!text.ends_with('}')) return false;
  return text.find("\\u") != std::string_view::npos || has_member_start(text, "\"usage\"", "{") ||
         has_member_start(text, "\"done\"", "true");
}

std::optional<TokenUsage> usage_of_line(std::string_view line) {
  if (!may_carry_usage(line)) return std::nullopt;
  auto value = parse_stream_line(line);
  if (!value) return std::nullopt;
  return usage_from_value(*value);
}

// A line without its LF and the CR before it.
std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::string> non_empty_string(const std::string* text) {
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

}  // namespace

std::optional<nlohmann::json> parse_stream_line(std::string_view line) {
  std::string_view text = platform::core::trim_unicode(line);
  if (text.empty() || text == "[DONE]" || text == "data: [DONE]") return std::nullopt;
  if (text.starts_with(kDataPrefix)) text.remove_prefix(kDataPrefix.size());
  platform::json::Reader reader(text);
  nlohmann::json value;
  if (!reader.read_value(value) || !reader.finish()) return std::nullopt;
  return value;
}

std::optional<TokenUsage> usage_from_value(const nlohmann::json& value) {
  if (const auto* usage = json_member(value, "usage")) {
    if (usage->is_object()) {
      const std::uint32_t prompt = count_of(*usage, "prompt_tokens").value_or(0);
      const std::uint32_t completion = count_of(*usage, "completion_tokens").value_or(0);
      const std::uint32_t total = count_of(*usage, "total_tokens").value_or(prompt + completion);
      if (prompt != 0 || completion != 0 || total != 0) return TokenUsage{prompt, completion, total};
    }
  }
  const auto* done = json_member(value, "done");
  if (done == nullptr || !done->is_boolean() || !done->get<bool>()) return std::nullopt;
  const std::uint32_t prompt = count_of(value, "prompt_eval_count").value_or(0);
  const std::uint32_t completion = count_of(value, "eval_count").value_or(0);
  if (prompt == 0 && completion == 0) return std::nullopt;
  return TokenUsage{prompt, completion, static_cast<std::uint32_t>(prompt + completion)};
}

std::optional<TokenUsage> usage_from_reply_body(std::string_view body) {
  std::optional<TokenUsage> result;
  for_each_body_line(body, [&](std::string_view line) {
    if (auto usage = usage_of_line(line)) result = usage;
  });
  return result;
}

std::optional<TokenUsage> scan_stream_chunk_usage(StreamUsageBuffer& buffer, std::string_view chunk) {
  const std::size_t searched = buffer.text_.size();
  buffer.text_.append(chunk);
  const std::string_view text = buffer.text_;
  // Line ends can only be in the new text.
  for (auto end = text.find('\n', searched); end != std::string_view::npos; end = text.find('\n', end + 1)) {
    if (auto usage = usage_of_line(strip_line_end(text.substr(buffer.scanned_, end - buffer.scanned_)))) {
      buffer.complete_usage_ = usage;
    }
    buffer.scanned_ = end + 1;
    buffer.tail_ = StreamUsageBuffer::Tail{};
  }
  if (buffer.scanned_ == text.size()) return buffer.complete_usage_;
  // The unfinished line carries usage only as one whole object (after an
  // optional "data: "), so it ends on the brace that closes its outermost
  // object, and is worth reading only then.
  StreamUsageBuffer::Tail& tail = buffer.tail_;
  const std::string_view line = text.substr(buffer.scanned_);
  for (std::size_t at = tail.followed; at < line.size() && !tail.hopeless && !tail.closed; ++at) {
    const char c = line[at];
    if (tail.in_string) {
      if (tail.escaped) {
        tail.escaped = false;
      } else if (c == '\\') {
        tail.escaped = true;
      } else if (c == '"') {
        tail.in_string = false;
      }
    } else if (c == '"') {
      // A text outside the object: no object reads that way.
      tail.in_string = true;
      tail.hopeless = tail.depth == 0;
    } else if (c == '{' || c == '[') {
      // An array as the outermost value carries no usage.
      tail.hopeless = tail.depth == 0 && c == '[';
      ++tail.depth;
    } else if (c == '}' || c == ']') {
      tail.hopeless = tail.depth == 0;
      if (tail.depth > 0 && --tail.depth == 0) {
        tail.closed = true;
        tail.blank_to = at + 1;
      }
    }
  }
  tail.followed = line.size();
  if (tail.hopeless || !tail.closed) return buffer.complete_usage_;
  // After the object only white space, as a line read whole is trimmed: any
  // Unicode white space, one split over chunks counting once it is whole.
  const std::string_view after = platform::core::trim_unicode_start(line.substr(tail.blank_to));
  tail.blank_to = line.size() - after.size();
  if (!after.empty()) return buffer.complete_usage_;
  if (!tail.read) {
    tail.usage = usage_of_line(line);
    tail.read = true;
  }
  return tail.usage ? tail.usage : buffer.complete_usage_;
}

std::optional<std::string> first_choice_text(const nlohmann::json& value) {
  const auto* choices = json_member(value, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return std::nullopt;
  const auto& choice = choices->front();
  if (const auto* delta = json_member(choice, "delta")) {
    if (auto text = non_empty_string(json_text_member(*delta, "content"))) return text;
    if (auto text = non_empty_string(json_text_member(*delta, "text"))) return text;
  }
  if (const auto* message = json_member(choice, "message")) {
    if (auto text = non_empty_string(json_text_member(*message, "content"))) return text;
  }
  if (auto text = non_empty_string(json_text_member(choice, "text"))) return text;
  return std::nullopt;
}

}  // namespace zurera
