#pragma once
// Reading a client API request body into its record before the route does any
// work: a JSON media type, at most 2 MiB, one JSON value read by the record's
// own JSON form (object, or array of its values). A body that does not read
// ends the request with a status and a plain-text reason; nothing changes.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/json/json.hpp"

namespace zurera {

inline constexpr std::size_t kClientBodyLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kMediaTypeText = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kParsePrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kDeserializePrefix =
    "Failed to deserialize the JSON body into the target type: ";

struct BodyRejection {
  unsigned status = 400;
  std::string text;

  platform::http::Response response() const;
  bool operator==(const BodyRejection&) const = default;
};

// application/json or any application/...+json, parameters allowed.
bool is_json_media_type(std::optional<std::string_view> content_type);

// The refusal of a body that the JSON reader did not take: 400 for text that is
// not well-formed JSON, 422 (with the key path in front) for JSON that does not
// fit the record.
BodyRejection rejection_of(const platform::json::ReadError& error);

// The checks that come before parsing; none when the body may be parsed.
std::optional<BodyRejection> precheck_json_body(const platform::http::Request& request);

template <platform::json::Coded T>
std::expected<T, BodyRejection> read_json_body(const platform::http::Request& request) {
  if (auto refused = precheck_json_body(request)) return std::unexpected(std::move(*refused));
  auto value = platform::json::read_detailed<T>(request.body);
  if (!value) return std::unexpected(rejection_of(value.error()));
  return std::move(*value);
}

// The same reading, but every refusal gives no record instead.
template <platform::json::Coded T>
std::optional<T> read_optional_json_body(const platform::http::Request& request) {
  auto value = read_json_body<T>(request);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace zurera
