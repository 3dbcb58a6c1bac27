#pragma once
// The local token: when ZURERA_PROXY_TOKEN holds a token, every request of the
// local port must carry it in its Authorization header ("Bearer <token>",
// "bearer <token>" or the bare token), except the health probe and the
// client API that the dashboard and the desktop shell call.
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/server.hpp"

namespace zurera {

// ZURERA_PROXY_TOKEN trimmed, when set and not blank; read afresh every time.
std::optional<std::string> read_proxy_token();
bool proxy_token_configured();

// "/health" exactly, or a path beginning with "/api/client" or "/api/peer".
bool token_exempt_path(std::string_view path);

// Whether the header value carries the token; compares in time that depends
// only on the token's length.
bool token_matches_header(std::optional<std::string_view> header, std::string_view token);
bool authorization_allowed(std::optional<std::string_view> header);

// 401 with an empty body when a token is required and missing or wrong.
platform::http::Middleware local_auth_middleware();

}  // namespace zurera
