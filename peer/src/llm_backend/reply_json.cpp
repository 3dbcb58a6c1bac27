/*
 * Decides whether a server's reply counts as JSON and words the reason when it does not.
 * whole_reply_not_json tries the body as one document, then falls back to first_line_not_json; the
 * text functions turn the resulting error into a message.
 */
#include "llm_backend/reply_json.hpp"

#include "platform/core/text.hpp"

namespace zurera {

std::string json_syntax_problem(std::string_view body, const JsonParseError& error) {
  // An offset at the body's end means the text broke off: "{" fails at byte 1 of 1.
  const char* what = error.offset >= body.size() ? "unexpected end" : "unexpected character";
  return std::string(what) + " at byte " + std::to_string(error.offset);
}

std::string reply_not_json_text(const JsonParseError& error, std::string_view body) {
  std::string what;
  switch (error.kind) {
    case JsonParseError::Kind::empty:
      what = "the body is empty";
      break;
    case JsonParseError::Kind::too_deep:
      what = "it nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      break;
    case JsonParseError::Kind::syntax:
      what = json_syntax_problem(body, error);
      break;
  }
  return "LLM server reply is not JSON: " + what;
}

std::optional<JsonParseError> first_line_not_json(std::string_view body) {
  std::size_t start = 0;
  bool any = false;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    if (!platform::core::is_blank(line)) {
      any = true;
      if (auto parsed = parse_json_document(line); !parsed) {
        JsonParseError error = parsed.error();
        // In "{}\n{x" the second line starts at 3, so an error at its byte 1 is reported as 4.
        error.offset += start;
        return error;
      }
    }
    start = end + 1;
  }
  if (!any) return JsonParseError{JsonParseError::Kind::empty, 0};
  return std::nullopt;
}

std::optional<JsonParseError> whole_reply_not_json(std::string_view body) {
  // The whole body goes first because an indented document spans lines that are not JSON by
  // themselves.
  auto whole = parse_json_document(body);
  if (whole) return std::nullopt;
  if (!first_line_not_json(body)) return std::nullopt;
  return whole.error();
}

}  // namespace zurera
