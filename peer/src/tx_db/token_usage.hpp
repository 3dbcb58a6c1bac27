#pragma once
// Token counts read from the text of an inference reply: an OpenAI-style
// "usage" object (a whole reply, or the last chunk of a stream) or the closing
// line of an Ollama-style reply ("done": true with its eval counts). Every
// function here is pure and may run on any thread.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zurera {

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;

  bool operator==(const TokenUsage&) const = default;
};

// One reply line as a JSON value: trimmed, "data: " cut off, "[DONE]" and
// blank lines skipped; none when the rest is not exactly one JSON value.
std::optional<nlohmann::json> parse_stream_line(std::string_view line);

// The usage a value carries, or none: "usage" first, then the Ollama closing
// form. Counts are non-negative JSON integers (low 32 bits kept); anything
// else counts as missing.
std::optional<TokenUsage> usage_from_value(const nlohmann::json& value);

// The usage of the last line that has one, over LF-separated lines (a CR
// before the LF is dropped; an unterminated last piece is a line too).
std::optional<TokenUsage> usage_from_reply_body(std::string_view body);

// The text of one streamed reply as it arrives, owned by the caller for the
// whole reply. It remembers how far complete lines were scanned, and follows
// the shape of the unfinished last line byte by byte, so each chunk costs only
// its own bytes (however long a line grows) while giving what a scan of the
// whole text gives.
class StreamUsageBuffer {
 public:
  const std::string& text() const { return text_; }

 private:
  friend std::optional<TokenUsage> scan_stream_chunk_usage(StreamUsageBuffer& buffer, std::string_view chunk);
  // The unfinished line as a JSON object in the making: it is read as a whole
  // line only once its outermost object has closed with nothing but white
  // space after it, and only once.
  struct Tail {
    std::size_t followed = 0;  // bytes of the line looked at
    std::size_t depth = 0;     // open objects and arrays
    bool in_string = false;
    bool escaped = false;
    bool closed = false;       // the outermost object has closed
    std::size_t blank_to = 0;  // the line is white space from the object's end to here
    bool hopeless = false;     // the line cannot be one object carrying usage
    bool read = false;         // read once closed; white space after it changes nothing
    std::optional<TokenUsage> usage;
  };
  std::string text_;
  std::size_t scanned_ = 0;                   // start of the first line not yet complete
  std::optional<TokenUsage> complete_usage_;  // last usage among the complete lines
  Tail tail_;
};

// Appends the chunk and returns the last usage found in everything received
// so far (the unterminated last piece included when it is already whole JSON).
std::optional<TokenUsage> scan_stream_chunk_usage(StreamUsageBuffer& buffer, std::string_view chunk);

// The text of the first choice of a chunk or reply: delta.content, delta.text,
// message.content, then text; only non-empty strings count.
std::optional<std::string> first_choice_text(const nlohmann::json& value);

}  // namespace zurera
