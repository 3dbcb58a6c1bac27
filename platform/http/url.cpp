/*
 * Splits an absolute http, https, ws or wss URL into the parts needed to connect and to write a
 * request. Boost.URL does the parsing; split_url then fills in the default port and tidies the
 * host header and target. URLs quoted in its errors go through redact_url_userinfo, which works on
 * plain text because it must also handle a URL that did not parse.
 */
#include "platform/http/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

namespace zurera::platform::http {

namespace urls = boost::urls;

std::string redact_url_userinfo(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

Result<UrlParts> split_url(std::string_view url) {
  const auto parsed = urls::parse_uri(url);
  if (!parsed) return fail("invalid URL " + redact_url_userinfo(url) + ": " + parsed.error().message());
  const urls::url_view& u = *parsed;

  UrlParts parts;
  std::uint16_t default_port = 0;
  switch (u.scheme_id()) {
    case urls::scheme::http:
      parts.scheme = "http", default_port = 80;
      break;
    case urls::scheme::https:
      parts.scheme = "https", parts.secure = true, default_port = 443;
      break;
    case urls::scheme::ws:
      parts.scheme = "ws", default_port = 80;
      break;
    case urls::scheme::wss:
      parts.scheme = "wss", parts.secure = true, default_port = 443;
      break;
    default:
      return fail("invalid URL " + redact_url_userinfo(url) + ": unsupported scheme");
  }
  switch (u.host_type()) {
    case urls::host_type::name:
      parts.host = u.host();
      break;
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      // host_address gives an IPv6 address without its brackets, "::1" for "[::1]"; host_header
      // below keeps them.
      parts.host = u.host_address();
      parts.host_is_ip = true;
      break;
    default:
      return fail("invalid URL " + redact_url_userinfo(url) + ": no host");
  }
  if (parts.host.empty()) return fail("invalid URL " + redact_url_userinfo(url) + ": no host");
  parts.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    // The port as written: a number past 65535 is refused, not wrapped round
    // to another port.
    const std::string_view text = u.port();
    unsigned long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number > 65535) {
      return fail("invalid URL " + redact_url_userinfo(url) + ": bad port");
    }
    // The range check above makes this cast exact; without it, 70000 would turn into 4464.
    parts.port = static_cast<std::uint16_t>(number);
  }
  parts.host_header = u.encoded_host_and_port();
  if (parts.host_header.ends_with(':')) parts.host_header.pop_back();
  parts.target = u.encoded_target();
  if (parts.target.empty() || parts.target.front() != '/') parts.target.insert(0, "/");
  return parts;
}

}  // namespace zurera::platform::http
