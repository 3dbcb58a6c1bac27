#pragma once
// The peer core's local HTTP server on 127.0.0.1:11345 (unless configured):
// the LLM proxy routes and the client API on one port, behind the request
// guard, the /api/peer alias, the request trace and the local-token check.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_context.hpp"
#include "platform/core/result.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace zurera {

// Largest request body the server reads before answering 413.
inline constexpr std::size_t kRequestBodyLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kBodyLimitText = "Failed to buffer the request body: length limit exceeded";

// The LLM proxy's routes: the OpenAI-compatible ones and GET /health.
platform::http::Router build_proxy_router(std::shared_ptr<ClientApiContext> state);
// The client API's routes (the dashboard and its logo today; the API handlers join it).
platform::http::Router build_client_api_router(std::shared_ptr<ClientApiContext> state);
// Both joined.
platform::http::Router build_client_router(std::shared_ptr<ClientApiContext> state);

// In order: request guard, /api/peer alias, request trace, local-token check
// (with the proxy settings' token).
std::vector<platform::http::Middleware> client_server_middleware(const std::string& bind_address,
                                                                 std::optional<std::string> local_token);
platform::http::ServerOptions client_server_options();

// The start-up check of the attached LLM servers, run beside the open port
// once setup is complete (a server that accepts connections and never answers
// keeps neither the port closed nor the desktop shell, which waits 30 s for
// GET /health): one health pass, then the LLM-ready flag and its line.
boost::asio::awaitable<void> llm_startup_check(std::shared_ptr<ClientApiContext> state);

// The server start: start-up lines, bind "<bind>:<port>", banner, pipeline.
// On failure prints "❌ Client server error: {}" to stderr and returns that
// error ("invalid socket address syntax", or the system's text when binding
// fails); no banner is printed then.
boost::asio::awaitable<Result<platform::http::Server>> run_client_server(
    std::shared_ptr<ClientApiContext> state, std::uint16_t port, std::string bind);

}  // namespace zurera
