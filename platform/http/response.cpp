/*
 * Builds the kinds of reply a handler can return; the server picks how to send one by its
 * drop_connection flag and stream member.
 */
#include "platform/http/response.hpp"

#include <nlohmann/json.hpp>

namespace zurera::platform::http {

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(unsigned status, std::string body, std::string_view content_type) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::json(unsigned status, const nlohmann::json& body) {
  // dump() throws when a string is not valid UTF-8.
  return text(status, body.dump(), kApplicationJson);
}

Response Response::streamed(unsigned status, std::string_view content_type, StreamProducer producer) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::string(content_type));
  // With an empty producer the server sends the reply whole, with an empty body.
  r.stream = std::move(producer);
  return r;
}

Response Response::dropped() {
  Response r;
  r.status = 0;
  r.drop_connection = true;
  return r;
}

}  // namespace zurera::platform::http
