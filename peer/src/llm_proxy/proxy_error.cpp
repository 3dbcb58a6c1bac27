/*
 * Turns failures into a status and a message, which error_response makes into the HTTP reply.
 * Errors from the server side become 502, 504 or the server's own status; errors in a request body
 * become 400. The body checks build on each other: json_object_body_error parses,
 * unparsable_body_error explains a failed parse, and invalid_utf8_body_text gets the first say in
 * that explanation.
 */
#include "llm_proxy/proxy_error.hpp"

#include "llm_backend/reply_json.hpp"
#include "platform/core/text.hpp"
#include "platform/http/client.hpp"
#include "platform/json/json_scan.hpp"

namespace zurera {

platform::http::Response error_response(const ProxyError& error) {
  return platform::http::Response::text(error.status, error.message);
}

ProxyError upstream_status_error(unsigned status, std::string_view body) {
  // 404 passes through unchanged, while 0 or 1000 becomes 500, so the reply has a three-digit
  // status.
  const unsigned shown = status >= 100 && status <= 999 ? status : 500;
  return {shown, platform::core::lossy_utf8(body)};
}

ProxyError unreachable_backend_error(std::string_view detail) {
  return {502, "Failed to reach LLM backend: " + std::string(detail)};
}

ProxyError no_catalog_error(std::string_view unready) {
  if (unready.empty()) return unreachable_backend_error("no catalog");
  return unreachable_backend_error("no catalog (" + std::string(unready) + ")");
}

ProxyError backend_timeout_error(std::string_view detail) {
  return {504, "Timed out waiting for LLM backend: " + std::string(detail)};
}

// `otherwise` is already built when the call is made, so its text is composed even when the
// time-out error replaces it.
ProxyError backend_timeout_or(const platform::http::NetError& error, ProxyError otherwise) {
  if (error.kind == platform::http::ErrorKind::timeout) return backend_timeout_error(error);
  return otherwise;
}

ProxyError backend_read_error(const platform::http::NetError& error) {
  return backend_timeout_or(error, {502, "Failed to read LLM response: " + error});
}

ProxyError backend_reply_not_json_error(const JsonParseError& error, std::string_view body) {
  return {502, reply_not_json_text(error, body)};
}

// Walks the body one character at a time, a length of 0 marking bytes that form no valid
// character. The index counts bytes, not characters: a two-byte "é" followed by a stray 0xFF
// reports index 2. An empty body is valid.
std::optional<std::string> invalid_utf8_body_text(std::string_view body) {
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t length = platform::core::utf8_char_length(body.substr(at));
    if (length == 0) {
      return "Request body didn't contain valid UTF-8: invalid utf-8 sequence from index " +
             std::to_string(at);
    }
    at += length;
  }
  return std::nullopt;
}

ProxyError unparsable_body_error(std::string_view body, const JsonParseError& error) {
  // A body that is not UTF-8 never parses; that is the clearer reason to give.
  if (auto text = invalid_utf8_body_text(body)) return {400, std::move(*text)};
  switch (error.kind) {
    case JsonParseError::Kind::empty:
      return {400, "Request body is empty: a JSON object is expected"};
    case JsonParseError::Kind::too_deep:
      return {400, "Request body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
    // Leaves the switch for the shared return below, which adds the position and kind of the
    // problem.
    case JsonParseError::Kind::syntax:
      break;
  }
  return {400, "Request body is not valid JSON: " + json_syntax_problem(body, error)};
}

// Only the verdict is kept: the parsed document is dropped on return, and the caller still has
// just the text.
std::optional<ProxyError> json_object_body_error(std::string_view body) {
  const auto parsed = parse_json_document(body);
  if (!parsed) return unparsable_body_error(body, parsed.error());
  if (!parsed->is_object()) return ProxyError{400, std::string(kNotJsonObjectText)};
  return std::nullopt;
}

}  // namespace zurera
