/*
 * Decides whether a request body may be parsed and words the refusal when it may not or when
 * parsing fails. read_json_body calls precheck_json_body first and passes a reader error to
 * rejection_of, so the media type is judged before the size, and both before the content.
 */
#include "api/body_reading.hpp"

#include "platform/core/text.hpp"
#include "platform/http/headers.hpp"

namespace zurera {

namespace http = platform::http;

http::Response BodyRejection::response() const {
  return http::Response::text(status, text);
}

bool is_json_media_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Without a ';' find gives npos and substr keeps the whole value.
  std::string_view media = content_type->substr(0, content_type->find(';'));
  media = platform::core::trim_unicode(media);
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (!http::iequals(type, "application")) return false;
  if (http::iequals(subtype, "json")) return true;
  // The size test keeps the subtraction from wrapping and demands a name before the suffix:
  // "problem+json" passes, a bare "+json" does not.
  return subtype.size() > 5 && http::iequals(subtype.substr(subtype.size() - 5), "+json");
}

BodyRejection rejection_of(const platform::json::ReadError& error) {
  if (error.kind != platform::json::ErrorKind::data) {
    return {400, std::string(kParsePrefix) + error.text()};
  }
  std::string text(kDeserializePrefix);
  if (const std::string path = error.path_text(); !path.empty()) {
    text += path;
    text += ": ";
  }
  text += error.text();
  return {422, std::move(text)};
}

std::optional<BodyRejection> precheck_json_body(const http::Request& request) {
  if (!is_json_media_type(request.headers.get("Content-Type")))
    return BodyRejection{415, std::string(kMediaTypeText)};
  // A body of exactly 2 MiB still passes.
  if (request.body.size() > kClientBodyLimit) {
    return BodyRejection{413, std::string(kBufferPrefix) + "length limit exceeded"};
  }
  return std::nullopt;
}

}  // namespace zurera
