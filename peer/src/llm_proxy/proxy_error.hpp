#pragma once
// A proxy handler's failure: an HTTP status and a message, answered as a
// plain-text body.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/net_error.hpp"
#include "platform/http/response.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

struct ProxyError {
  unsigned status = 500;
  std::string message;
  bool operator==(const ProxyError&) const = default;
};

template <typename T>
using ProxyResult = std::expected<T, ProxyError>;

inline constexpr std::string_view kSetupNotCompleteText = "Setup not complete — open the web UI at /";
// 503 for a model request while the usage writer cannot take one more record
// (its queue full, as when the disk is): refused rather than answered unrecorded.
inline constexpr std::string_view kUsageQueueFullText =
    "Usage records cannot be saved right now (the usage queue is full; is the disk full?): request refused, "
    "try again later";
inline constexpr std::string_view kNoServersAttachedText = "No LLM servers attached";

// Status and message, Content-Type "text/plain; charset=utf-8".
platform::http::Response error_response(const ProxyError& error);

// An attached server's reply outside 200-299: its status (500 when outside
// 100-999) with its body as text, invalid UTF-8 replaced.
ProxyError upstream_status_error(unsigned status, std::string_view body);

// (502, "Failed to reach LLM backend: {}")
ProxyError unreachable_backend_error(std::string_view detail);

// (502, "Failed to reach LLM backend: no catalog"): no model list of an
// attached server has been read yet; `unready` (unready_servers_text), when
// not empty, follows in parentheses.
ProxyError no_catalog_error(std::string_view unready);

// (504, "Timed out waiting for LLM backend: {}"): the HTTP client's time-out
// text, e.g. "timeout: no reply head within 300000 ms".
ProxyError backend_timeout_error(std::string_view detail);

// A failed request to an attached server, before the client got any reply:
// backend_timeout_error when the HTTP client's error is a time-out, else `otherwise`.
ProxyError backend_timeout_or(const platform::http::NetError& error, ProxyError otherwise);

// A reply body of an attached server that broke off (cut, or silent past the
// idle time-out): backend_timeout_error, else (502, "Failed to read LLM response: {}").
// A whole reply answers with it; a stream sends its text as an error event.
ProxyError backend_read_error(const platform::http::NetError& error);

// (502, "LLM server reply is not JSON: {}") with what is wrong with it: a
// whole 2xx reply that cannot be one, answered as a failure rather than as
// an empty answer.
ProxyError backend_reply_not_json_error(const JsonParseError& error, std::string_view body);

// 400 for a chat request that names no model (none, or not a text).
inline constexpr std::string_view kModelRequiredText = "model is required";
// 400 for a body that is one JSON document but not an object.
inline constexpr std::string_view kNotJsonObjectText = "Request body must be a JSON object";

// The text of a request body that is not UTF-8; none for a valid body.
std::optional<std::string> invalid_utf8_body_text(std::string_view body);

// A request body that is not one JSON document: 400 with what is wrong with it,
// "Request body didn't contain valid UTF-8: invalid utf-8 sequence from index {}",
// "Request body is empty: a JSON object is expected",
// "Request body is not valid JSON: unexpected end at byte {}",
// "Request body is not valid JSON: unexpected character at byte {}" or
// "Request body nests deeper than 128 levels".
ProxyError unparsable_body_error(std::string_view body, const JsonParseError& error);

// A request body that is not one JSON object: the 400 of unparsable_body_error,
// or (400, kNotJsonObjectText) for another JSON value; none for an object.
std::optional<ProxyError> json_object_body_error(std::string_view body);

}  // namespace zurera
