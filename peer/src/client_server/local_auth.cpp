/*
 * Guards requests with an optional token from the environment. The middleware lets a request
 * through when no token is configured, when its path is exempt or when its header carries the
 * token, and otherwise answers without calling the next handler. The token is read from the
 * environment on each check, so nothing is cached between requests.
 */
#include "client_server/local_auth.hpp"

#include "platform/core/env.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace http = platform::http;
namespace asio = boost::asio;

std::optional<std::string> read_proxy_token() {
  const auto value = platform::core::env_var("ZURERA_PROXY_TOKEN");
  if (!value) return std::nullopt;
  const auto token = platform::core::trim_unicode(*value);
  // A value of blanks alone counts as unset, which turns the token requirement off.
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool proxy_token_configured() { return read_proxy_token().has_value(); }

bool token_exempt_path(std::string_view path) {
  return path == "/health" || path.starts_with("/api/client") || path.starts_with("/api/peer");
}

bool token_matches_header(std::optional<std::string_view> header, std::string_view token) {
  if (!header) return false;
  std::string_view value = *header;
  // Both spellings are seven characters long. "Bearer abc" leaves "abc", while any other casing of
  // the word stays part of the value being compared.
  if (value.starts_with("Bearer ") || value.starts_with("bearer ")) value.remove_prefix(7);
  value = platform::core::trim_unicode(value);
  if (value.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Differences are gathered over the whole length instead of returning at the first one, so the
    // time does not show where a mismatch lies.
    diff |= static_cast<unsigned char>(value[i]) ^ static_cast<unsigned char>(token[i]);
  }
  return diff == 0;
}

bool authorization_allowed(std::optional<std::string_view> header) {
  const auto token = read_proxy_token();
  return !token || token_matches_header(header, *token);
}

namespace {

// A value holding anything but visible ASCII or a tab counts as no value.
std::optional<std::string_view> authorization_value(const http::Request& request) {
  const auto value = request.headers.get("Authorization");
  if (!value) return std::nullopt;
  for (const char c : *value) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return value;
}

}  // namespace

http::Middleware local_auth_middleware() {
  return [](http::Request& request, const http::Next& next) -> asio::awaitable<http::Response> {
    if (!proxy_token_configured() || token_exempt_path(request.path) ||
        authorization_allowed(authorization_value(request))) {
      co_return co_await next(request);
    }
    co_return http::Response::empty(401);
  };
}

}  // namespace zurera
