#pragma once
// Reading a request's JSON body into a record before a handler runs. A body
// that cannot be read is answered in plain text: 415 without a JSON content
// type, 400 for text that is not JSON, 422 for JSON that does not fit.
#include <expected>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/json/json.hpp"

namespace zurera {

// "application/json" or any "application/...+json", parameters allowed.
bool has_json_content_type(const platform::http::Request& request);

template <typename T>
std::expected<T, platform::http::Response> read_json_body(const platform::http::Request& request) {
  using platform::http::Response;
  if (!has_json_content_type(request)) {
    return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  auto value = platform::json::read_detailed<T>(request.body);
  if (value) return std::move(*value);
  if (value.error().kind == platform::json::ErrorKind::data) {
    return std::unexpected(
        Response::text(422, "Failed to deserialize the JSON body into the target type: " + value.error().text()));
  }
  return std::unexpected(Response::text(400, "Failed to parse the request body as JSON: " + value.error().text()));
}

}  // namespace zurera
