#pragma once
// The lobby probe of the start-up: GET /api/public/config and its
// peer_registration value.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace zurera {

// The peer_registration text, or "Lobby unreachable at {url}: {error}",
// "Lobby config fetch failed ({status}): {body}" or the reply's parse error.
boost::asio::awaitable<Result<std::string>> fetch_lobby_config(const platform::http::Client& client,
                                                               std::string lobby_host);

}  // namespace zurera
