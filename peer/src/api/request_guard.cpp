#include "api/request_guard.hpp"

#include "platform/core/case_mapping.hpp"
#include "platform/http/address.hpp"

namespace zurera {

namespace http = platform::http;
namespace asio = boost::asio;

std::string_view host_without_port(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  const auto colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool allowed_host(std::string_view host_header, std::string_view bind_address) {
  const auto host = platform::core::ascii_lower(host_without_port(host_header));
  if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return true;
  // The configured bind address, given as an IPv4 address or a bracketed IPv6 one.
  return !host.empty() && host == platform::core::ascii_lower(bind_address);
}

bool allowed_origin(std::string_view origin, std::optional<std::string_view> host_header) {
  if (!host_header) return false;
  return platform::core::ascii_lower(origin) == "http://" + platform::core::ascii_lower(*host_header);
}

namespace {

bool state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

http::Middleware request_guard_middleware(std::string bind_address) {
  return [bind = std::move(bind_address)](http::Request& request,
                                          const http::Next& next) -> asio::awaitable<http::Response> {
    const auto host = request.headers.get("Host");
    // A request without Host (HTTP/1.0 tools) cannot come from a browser page.
    const bool checked =
        host && request.path != "/health" && http::is_loopback_address(request.remote_address);
    if (checked && !allowed_host(*host, bind)) {
      co_return http::Response::text(403, std::string(kForbiddenHostText));
    }
    const auto origin = request.headers.get("Origin");
    if (origin && state_changing(request.method) && !allowed_origin(*origin, host)) {
      co_return http::Response::text(403, std::string(kForbiddenOriginText));
    }
    co_return co_await next(request);
  };
}

}  // namespace zurera
