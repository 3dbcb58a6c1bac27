#pragma once
// Whether an attached server's 2xx reply is JSON, and the text that says why
// not: a failure both roads report alike ("LLM server reply is not JSON: …"),
// never an empty answer.
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_scan.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

// "unexpected end at byte N" or "unexpected character at byte N".
std::string json_syntax_problem(std::string_view body, const JsonParseError& error);

// "LLM server reply is not JSON: {what}", what being "the body is empty", "it
// nests deeper than N levels" or "unexpected character|end at byte N".
std::string reply_not_json_text(const JsonParseError& error, std::string_view body);

// The parse error of the first non-blank line of `body` that is not JSON (its
// offset counted in the whole body); none when every line is. A body of no
// line at all is empty.
std::optional<JsonParseError> first_line_not_json(std::string_view body);

// Why a whole reply is no answer: none when it is one JSON document or its
// lines each are (a server that streamed anyway).
std::optional<JsonParseError> whole_reply_not_json(std::string_view body);

}  // namespace zurera
