/*
 * Lets one set of routes serve two path prefixes. The middleware rewrites a matching request in
 * place and then hands it on, so it has to run before the path is matched to a route; other
 * requests pass unchanged.
 */
#include "api/peer_alias.hpp"

namespace zurera {

namespace http = platform::http;
namespace asio = boost::asio;

namespace {
constexpr std::string_view kAliasPrefix = "/api/peer";
constexpr std::string_view kTargetPrefix = "/api/client";
}  // namespace

std::optional<std::string> peer_alias_target(const http::Request& request) {
  if (!request.path.starts_with(kAliasPrefix)) return std::nullopt;
  std::string target(kTargetPrefix);
  target += std::string_view(request.path).substr(kAliasPrefix.size());
  // A query flagged as present but empty still leaves a bare "?" on the target.
  if (request.has_query) target += "?" + request.query;
  return target;
}

http::Middleware rewrite_peer_alias_path() {
  return [](http::Request& request, const http::Next& next) -> asio::awaitable<http::Response> {
    if (auto target = peer_alias_target(request)) request.set_target(std::move(*target));
    co_return co_await next(request);
  };
}

}  // namespace zurera
