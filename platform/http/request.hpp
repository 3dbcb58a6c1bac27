#pragma once
// One request as a handler sees it: read whole, body included.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/headers.hpp"
#include "platform/http/query.hpp"

namespace zurera::platform::http {

struct Request {
  std::string method;        // as sent, e.g. "GET"
  std::string target;        // as sent: path and query ("/api/x?a=1"), or an absolute URI
  std::string path;          // the target's path, still percent-encoded; "/" when empty
  std::string query;         // text after the first "?", still encoded; empty when none
  bool has_query = false;    // the target had a "?" (also a bare one)
  QueryParams query_params;  // query, decoded
  unsigned version = 11;     // 10 = HTTP/1.0, 11 = HTTP/1.1
  Headers headers;
  std::string body;
  // Path parameters of the matched route, percent-decoded ("{id}" -> "id").
  std::vector<std::pair<std::string, std::string>> params;
  std::string remote_address;  // peer IP in text form
  std::uint16_t remote_port = 0;

  // The parameter's value; empty when the route has no such parameter.
  std::string_view param(std::string_view name) const;

  // Replaces target and derives path, query and query_params from it again
  // (for a middleware that rewrites the request before routing).
  void set_target(std::string new_target);
};

}  // namespace zurera::platform::http
