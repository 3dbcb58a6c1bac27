/*
 * Starts the local HTTP server from a bind address and a port, and reads ports given as text. The
 * address is parsed first, then the server starts with the router built here, and the banner is
 * printed last, so it appears only once the start has succeeded. Both failure points go through
 * one helper that prints the error and returns it.
 */
#include "client_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/core/console.hpp"
#include "platform/http/address.hpp"

namespace zurera {

namespace console = platform::core::console;
namespace http = platform::http;

namespace {

// GET /health: the server is up. The full health report (servers, models,
// setup and readiness flags) comes with the LLM registry.
boost::asio::awaitable<http::Response> handle_health(http::Request&) {
  co_return http::Response::json(200, {{"status", "ok"}});
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // std::from_chars accepts no plus sign, so one is dropped here; a second one, as in "++80",
  // still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five characters cover 65535 and keep the value far below overflow. Leading zeros count, so
  // "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that is not a digit, so "80a" is caught by the end check,
  // and 70000 by the range check.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

http::Router build_client_router() {
  http::Router router;
  router.get("/health", handle_health);
  return router;
}

Result<http::Server> run_client_server(boost::asio::any_io_executor executor, const std::string& bind,
                                       std::uint16_t port) {
  console::out("🚀 Starting client server on port " + std::to_string(port));
  // Returns what fail() gives, which converts to the function's Result at both call sites.
  const auto failed = [](const std::string& error) {
    console::err("❌ Client server error: " + error);
    return fail(error);
  };

  const auto address = http::parse_socket_address(bind + ":" + std::to_string(port));
  if (!address) return failed(address.error());

  http::ServerOptions options;
  options.body_limit = kRequestBodyLimit;
  options.body_limit_text = "Failed to buffer the request body: length limit exceeded";
  auto server = http::Server::start(executor, *address, build_client_router(), {}, options);
  if (!server) return failed(server.error());

  console::out("");
  console::out("╔══════════════════════════════════════╗");
  console::out("║     zureRA Client Server Starting      ║");
  console::out("╚══════════════════════════════════════╝");
  console::out("");
  // This line shows the parsed address, while the next one repeats the bind text as it was given.
  console::out("🌐 Listening on http://" + http::format_socket_address(*address));
  console::out("🖥️  Web UI: http://" + bind + ":" + std::to_string(port) + "/");
  console::out("✅ Client server is ready!");
  console::out("");
  return server;
}

}  // namespace zurera
