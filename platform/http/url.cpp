#include "platform/http/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace zurera::platform::http {

namespace urls = boost::urls;

Result<UrlParts> split_url(std::string_view url) {
  const auto parsed = urls::parse_uri(url);
  if (!parsed) return fail("invalid URL " + std::string(url) + ": " + parsed.error().message());
  const urls::url_view& u = *parsed;

  UrlParts parts;
  std::uint16_t default_port = 0;
  switch (u.scheme_id()) {
    case urls::scheme::http: parts.scheme = "http", default_port = 80; break;
    case urls::scheme::https: parts.scheme = "https", parts.secure = true, default_port = 443; break;
    case urls::scheme::ws: parts.scheme = "ws", default_port = 80; break;
    case urls::scheme::wss: parts.scheme = "wss", parts.secure = true, default_port = 443; break;
    default: return fail("invalid URL " + std::string(url) + ": unsupported scheme");
  }
  switch (u.host_type()) {
    case urls::host_type::name: parts.host = u.host(); break;
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      parts.host = u.host_address();
      parts.host_is_ip = true;
      break;
    default: return fail("invalid URL " + std::string(url) + ": no host");
  }
  if (parts.host.empty()) return fail("invalid URL " + std::string(url) + ": no host");
  parts.port = u.has_port() && !u.port().empty() ? u.port_number() : default_port;
  if (u.has_port() && !u.port().empty() && parts.port == 0 && u.port() != "0") {
    return fail("invalid URL " + std::string(url) + ": bad port");
  }
  parts.host_header = u.encoded_host_and_port();
  if (parts.host_header.ends_with(':')) parts.host_header.pop_back();
  parts.target = u.encoded_target();
  if (parts.target.empty() || parts.target.front() != '/') parts.target.insert(0, "/");
  return parts;
}

}  // namespace zurera::platform::http
