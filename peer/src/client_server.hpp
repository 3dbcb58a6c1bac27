#pragma once
// The peer core's local HTTP server on 127.0.0.1:11345 (unless configured):
// start-up lines, bind, banner, request pipeline. Today it answers GET /health;
// the LLM proxy and client API routes join it as they are built.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace zurera {

inline constexpr std::uint16_t kDefaultProxyPort = 11345;
inline constexpr std::string_view kDefaultBindAddress = "127.0.0.1";
// Largest request body the server reads before answering 413.
inline constexpr std::size_t kRequestBodyLimit = 2 * 1024 * 1024;

// A port given as text: an optional "+", then digits only, 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The routes of the local port.
platform::http::Router build_client_router();

// Prints the start-up lines, binds "<bind>:<port>" and starts serving on
// executor. On failure prints "❌ Client server error: {}" to stderr and
// returns that error ("invalid socket address syntax", or the system's text
// when binding fails); no banner is printed then.
Result<platform::http::Server> run_client_server(boost::asio::any_io_executor executor, const std::string& bind,
                                                 std::uint16_t port);

}  // namespace zurera
