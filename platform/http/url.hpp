#pragma once
// An http(s) or ws(s) URL split into what a connection needs (Boost.URL).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace zurera::platform::http {

struct UrlParts {
  std::string scheme;       // "http", "https", "ws" or "wss" (lower case)
  bool secure = false;      // https or wss
  std::string host;         // name, IPv4 text or IPv6 text without brackets
  bool host_is_ip = false;  // a literal: not resolved, no SNI
  std::uint16_t port = 0;   // the given port, else the scheme's default
  std::string host_header;  // "host[:port]" as written in the URL
  std::string target;       // encoded path and query, "/" when the path is empty
};

// Fails with "invalid URL <url>: <reason>" for text that is not an absolute http(s)/ws(s)
// URL with a host (the URL shown as redact_url_userinfo gives it).
Result<UrlParts> split_url(std::string_view url);

// The URL for showing or logging: a user name and password in it are replaced
// by "***" ("http://user:secret@host/" gives "http://***@host/"). Everything up
// to the last "@" after the scheme counts as the user part, so that a password
// holding "/", "?", "#" or "@" unescaped never shows (a path or query with an
// "@" shows less than it could). Text without "@" is returned unchanged.
std::string redact_url_userinfo(std::string_view url);

}  // namespace zurera::platform::http
