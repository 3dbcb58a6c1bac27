#include "api/local_auth.hpp"

#include "platform/core/text.hpp"
#include "platform/crypto/compare.hpp"
#include "platform/http/address.hpp"

namespace zurera {

namespace http = platform::http;
namespace asio = boost::asio;

bool token_exempt_path(std::string_view path, bool from_loopback) {
  if (path == "/health") return true;
  if (!from_loopback) return false;
  // The dashboard page and its logo, beside the client API that the page calls.
  return path == "/" || path == "/assets/logo.svg" || path.starts_with("/api/client") ||
         path.starts_with("/api/peer");
}

bool token_matches_header(std::optional<std::string_view> header, std::string_view token) {
  if (!header) return false;
  std::string_view value = *header;
  if (value.starts_with("Bearer ") || value.starts_with("bearer ")) value.remove_prefix(7);
  value = platform::core::trim_unicode(value);
  return platform::crypto::constant_time_equal(as_bytes(value), as_bytes(token));
}

namespace {

// A value holding anything but visible ASCII or a tab counts as no value.
std::optional<std::string_view> authorization_value(const http::Request& request) {
  const auto value = request.headers.get("Authorization");
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return value;
}

}  // namespace

http::Middleware local_auth_middleware(std::optional<std::string> token) {
  return [token = std::move(token)](http::Request& request,
                                    const http::Next& next) -> asio::awaitable<http::Response> {
    const bool from_loopback = http::is_loopback_address(request.remote_address);
    bool passes = token_exempt_path(request.path, from_loopback);
    // Without a token the port answers this machine alone.
    if (!passes) passes = token ? token_matches_header(authorization_value(request), *token) : from_loopback;
    if (passes) co_return co_await next(request);
    // Every 401 names the scheme it wants (RFC 9110, section 11.6.1).
    http::Response refused = http::Response::text(401, std::string(kLocalTokenNeededText));
    refused.headers.set("WWW-Authenticate", "Bearer");
    co_return refused;
  };
}

}  // namespace zurera
