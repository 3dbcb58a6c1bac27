#pragma once
// The read-only routes the dashboard polls: GET /api/client/setup (how far
// first-time setup has come), GET /api/client/lobby-config (the lobby's
// registration mode, passed on) and GET /api/client/status (the whole state).
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/api_context.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace zurera {

boost::asio::awaitable<platform::http::Response> handle_setup_state(std::shared_ptr<ClientApiContext> context,
                                                                    platform::http::Request& request);
boost::asio::awaitable<platform::http::Response> handle_lobby_config(
    std::shared_ptr<ClientApiContext> context, platform::http::Request& request);
boost::asio::awaitable<platform::http::Response> handle_client_status(
    std::shared_ptr<ClientApiContext> context, platform::http::Request& request);

}  // namespace zurera
