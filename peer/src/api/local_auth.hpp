#pragma once
// The local token: when ZURERA_PROXY_TOKEN holds a token (read once, at the
// start, into the proxy's settings), every request of the local port must carry
// it in its Authorization header ("Bearer <token>", "bearer <token>" or the bare
// token), except the health probe and, from a loopback address, the dashboard
// page, its logo and the client API that the page and the desktop shell on
// this machine call (the Host check in front of them keeps other sites' pages out). A request from
// any other address must carry it on every path but /health, the client API
// included, and is refused outright while no token is set (the program refuses
// such a bind without one).
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/server.hpp"

namespace zurera {

// The body of the 401: what is missing and where it goes.
inline constexpr std::string_view kLocalTokenNeededText =
    "This port needs the local token (ZURERA_PROXY_TOKEN): send it in the Authorization header, as "
    "\"Authorization: Bearer <token>\"";

// For a request from a loopback address: "/health", "/" and "/assets/logo.svg"
// exactly, or a path beginning with "/api/client" or "/api/peer". From
// elsewhere: "/health" alone.
bool token_exempt_path(std::string_view path, bool from_loopback);

// Whether the header value carries the token; compares in time that depends
// only on the token's length.
bool token_matches_header(std::optional<std::string_view> header, std::string_view token);

// 401 with kLocalTokenNeededText as its plain-text body when a token is
// required and missing or wrong. No
// token: every request from a loopback address passes, every other one but
// /health gets 401.
platform::http::Middleware local_auth_middleware(std::optional<std::string> token);

}  // namespace zurera
