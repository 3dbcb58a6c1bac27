#pragma once
// A validating JSON scanner that builds no value: it checks that a text is one
// JSON document and, for streamed chat chunks, picks out the few members the
// stream rewrite needs as views into the text. It accepts exactly what the JSON
// reader accepts (strict UTF-8, paired surrogate escapes, numbers that do not
// overflow a double), and refuses nesting deeper than kMaxJsonDepth so that
// hostile input cannot exhaust the stack of the recursive readers and writers.
#include <cstdint>
#include <string>
#include <string_view>

namespace zurera {

inline constexpr std::size_t kMaxJsonDepth = 128;

// A JSON string as it stands between its quotation marks in the scanned text.
struct JsonStringRef {
  std::string_view raw;
  bool has_escape = false;
};

// Appends the text of a scanned string, escapes resolved, to out.
void append_decoded(const JsonStringRef& string, std::string& out);
// Whether a scanned string's text equals text.
bool json_string_equals(const JsonStringRef& string, std::string_view text);
// The text of a scanned string: raw itself when it has no escape, else decoded into scratch.
std::string_view decoded_view(const JsonStringRef& string, std::string& scratch);

// True when text is one JSON document with only JSON white space around it.
bool is_json_text(std::string_view text);

// How a member read by the scanner stood in the document.
enum class JsonSlot : std::uint8_t { absent, other, text };

// The members of a chat-completion chunk that the stream rewrite reads. With a
// repeated key the last occurrence counts, as in the parsed value.
struct StreamChunkFacts {
  JsonSlot id = JsonSlot::absent;
  JsonStringRef id_text;
  JsonSlot model = JsonSlot::absent;
  JsonStringRef model_text;
  bool created_is_u64 = false;
  std::uint64_t created = 0;
  // "choices" is an array with at least one element.
  bool choices_non_empty = false;
  // The first choice is an object whose "delta" is an object.
  bool has_delta = false;
  bool delta_tool_calls_non_empty = false;
  JsonSlot content = JsonSlot::absent;
  JsonStringRef content_text;
  JsonSlot finish_reason = JsonSlot::absent;
  JsonStringRef finish_reason_text;
};

// Scans one chunk; false when payload is not a JSON document (facts are then unspecified).
bool scan_stream_chunk(std::string_view payload, StreamChunkFacts& facts);

}  // namespace zurera
