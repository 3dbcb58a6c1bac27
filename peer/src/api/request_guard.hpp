#pragma once
// Defends the local port against web pages (DNS rebinding, cross-site form
// posts): from this machine the client API needs no token, so the browser's
// own headers decide. A request from a loopback address whose Host is not a
// loopback name (127.0.0.1, localhost, [::1], any port) nor the configured bind
// address is refused on every path but /health. A request from another machine
// may name the peer as it knows it (its address on the network, a host name):
// the local token, which it must carry everywhere but /health, guards it
// instead (local_auth). A state-changing request (POST, PUT, PATCH, DELETE)
// whose Origin is present and is not the page's own origin ("http://" + Host)
// is refused from anywhere. Both refusals are 403, before routing.
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/server.hpp"

namespace zurera {

inline constexpr std::string_view kForbiddenHostText = "Forbidden: request host is not a local address";
inline constexpr std::string_view kForbiddenOriginText = "Forbidden: cross-origin request";

// The host part of a Host header value ("[::1]:80" -> "[::1]", "a:1" -> "a").
std::string_view host_without_port(std::string_view host);
bool allowed_host(std::string_view host_header, std::string_view bind_address);
bool allowed_origin(std::string_view origin, std::optional<std::string_view> host_header);

platform::http::Middleware request_guard_middleware(std::string bind_address);

}  // namespace zurera
