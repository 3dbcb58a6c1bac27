/*
 * Builds the route tables and the middleware of the local HTTP server, binds it and starts it. The
 * client router joins the dashboard and API routes with the LLM proxy's routes, and the handlers
 * that need state share one ClientApiContext through captured shared pointers. run_client_server
 * binds first, stores the port it got in that context, and only then lets the server accept.
 * llm_startup_check is a separate coroutine that run_client_server does not start; it makes one
 * health pass and sets the llm_ready flag.
 */
#include "api/client_server.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/catalogue_routes.hpp"
#include "api/chat_session_routes.hpp"
#include "api/cluster_routes.hpp"
#include "api/dashboard.hpp"
#include "api/health_route.hpp"
#include "api/hub_routes.hpp"
#include "api/local_auth.hpp"
#include "api/membership_state_routes.hpp"
#include "api/model_request_routes.hpp"
#include "api/model_routes.hpp"
#include "api/model_run_routes.hpp"
#include "api/peer_alias.hpp"
#include "api/peer_routes.hpp"
#include "api/quant_routes.hpp"
#include "api/registration.hpp"
#include "api/request_guard.hpp"
#include "api/server_routes.hpp"
#include "api/settings_routes.hpp"
#include "api/setup_routes.hpp"
#include "api/swarm_routes.hpp"
#include "api/transaction_routes.hpp"
#include "llm_proxy/proxy_error.hpp"
#include "llm_proxy/proxy_routes.hpp"
#include "llm_registry/llm_monitor.hpp"
#include "platform/core/console.hpp"
#include "platform/http/address.hpp"
#include "platform/http/url.hpp"

namespace zurera {

namespace console = platform::core::console;
namespace http = platform::http;
namespace asio = boost::asio;

// The proxy routes get only the proxy part of the context. The /health handler captures the whole
// context, which therefore lives at least as long as a router that holds this handler.
http::Router build_proxy_router(std::shared_ptr<ClientApiContext> state) {
  http::Router router;
  add_llm_proxy_routes(router, state->proxy);
  router.get("/health", [state](http::Request& request) { return handle_health(state, request); });
  return router;
}

namespace {

using ContextHandler = asio::awaitable<http::Response> (*)(std::shared_ptr<ClientApiContext>, http::Request&);

// Fits a handler that takes the context to the router's one-argument shape. The handler takes the
// shared pointer by value, so each running coroutine owns its own reference and does not depend on
// this lambda staying alive. The request is passed by reference and must outlive the awaited
// reply.
http::Handler with_context(const std::shared_ptr<ClientApiContext>& state, ContextHandler handler) {
  return [state, handler](http::Request& request) { return handler(state, request); };
}

}  // namespace

http::Router build_client_api_router(std::shared_ptr<ClientApiContext> state) {
  http::Router router;
  router.get("/assets/logo.svg", serve_logo_svg);
  router.get("/", serve_dashboard);
  router.get("/api/client/setup", with_context(state, handle_setup_state));
  router.get("/api/client/lobby-config", with_context(state, handle_lobby_config));
  router.get("/api/client/status", with_context(state, handle_client_status));
  router.post("/api/client/register", with_context(state, handle_register));
  router.post("/api/client/beta-signup", with_context(state, handle_beta_signup));
  router.get("/api/client/settings", with_context(state, handle_get_settings));
  router.put("/api/client/settings", with_context(state, handle_put_settings));
  router.get("/api/client/chat/sessions", with_context(state, handle_list_chat_sessions));
  router.post("/api/client/chat/sessions", with_context(state, handle_create_chat_session));
  router.get("/api/client/chat/sessions/{id}", with_context(state, handle_get_chat_session));
  router.put("/api/client/chat/sessions/{id}", with_context(state, handle_put_chat_session));
  router.del("/api/client/chat/sessions/{id}", with_context(state, handle_delete_chat_session));
  router.get("/api/client/transactions", with_context(state, handle_list_transactions));
  router.get("/api/client/transactions/stats", with_context(state, handle_transaction_stats));
  add_server_routes(router, state);
  add_model_routes(router, state);
  add_catalogue_routes(router, state);
  add_model_request_routes(router, state);
  // The test runs once, while the router is built. A context without a network gets no cluster,
  // swarm, membership or peer routes, and setting the pointer afterwards does not add them.
  if (state->network) {
    add_cluster_routes(router, state->network);
    add_swarm_routes(router, state->network);
    add_membership_state_routes(router, state->network);
    add_peer_routes(router, state->network);
  }
  // Decided at build time as well: the run, hub and quant routes work on model_runs and are
  // registered only when it is set.
  if (state->model_runs) {
    add_model_run_routes(router, state->model_runs);
    add_hub_routes(router, state->model_runs);
    add_quant_routes(router, state->model_runs);
  }
  return router;
}

http::Router build_client_router(std::shared_ptr<ClientApiContext> state) {
  // The first call must copy the pointer, because the next line moves it away.
  auto router = build_client_api_router(state);
  router.merge(build_proxy_router(std::move(state)));
  return router;
}

namespace {

// One "finished processing request" event per request (status and latency).
http::Middleware request_trace() {
  // The latency covers the token check and the handler, which come later in the pipeline, but not
  // the request guard or the alias step, which come earlier. A steady clock keeps the figure right
  // when the system time is changed.
  return [](http::Request& request, const http::Next& next) -> asio::awaitable<http::Response> {
    const auto started = std::chrono::steady_clock::now();
    spdlog::debug("started processing request {} {}", request.method, request.target);
    auto response = co_await next(request);
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // Only server errors are logged as errors: a 503 goes to the error level, while a 404 or 401
    // counts as a finished request at info level.
    if (response.status >= 500) {
      spdlog::error("response failed {} {} status={} latency={:.1f} ms", request.method, request.target,
                    response.status, ms);
    } else {
      spdlog::info("finished processing request {} {} status={} latency={:.1f} ms", request.method,
                   request.target, response.status, ms);
    }
    co_return response;
  };
}

}  // namespace

std::vector<http::Middleware> client_server_middleware(const std::string& bind_address,
                                                       std::optional<std::string> local_token) {
  // The order decides what each step sees. The alias step comes before the trace and the token
  // check, so both work on the request as it leaves that step. The trace wraps the token check, so
  // a request refused there still gets its line.
  return {request_guard_middleware(bind_address), rewrite_peer_alias_path(), request_trace(),
          local_auth_middleware(std::move(local_token))};
}

http::ServerOptions client_server_options() {
  http::ServerOptions options;
  options.body_limit = kRequestBodyLimit;
  options.body_limit_text = std::string(kBodyLimitText);
  return options;
}

asio::awaitable<void> llm_startup_check(std::shared_ptr<ClientApiContext> state) {
  // The reference stays valid across the wait below because the coroutine holds state by value.
  LlmRegistry& registry = *state->llm_registry;
  // With nothing attached there is nothing to check: llm_ready keeps its value and no line is
  // printed.
  if (registry.attached_server_count() == 0) co_return;
  const ServerHealthReport report = co_await refresh_server_health(registry);
  std::string error;
  // The count above was taken before the health pass, so the report is looked at again for an
  // empty list. One connected server is enough to pass: with three attached and one reachable,
  // error stays empty.
  if (report.total == 0) {
    error = std::string(kNoServersAttachedText);
  } else if (!report.any_connected) {
    error = "No connected LLM servers";
  }
  if (error.empty()) {
    state->llm_ready->store(true);
    console::out("✅ Proxy connected to " + std::to_string(registry.attached_server_count()) +
                 " LLM server(s)");
  } else {
    // This coroutine ends after its one pass and does no retry itself.
    state->llm_ready->store(false);
    console::err("⚠️ LLM server(s) unreachable at startup — will retry in background: " + error);
  }
}

asio::awaitable<Result<http::Server>> run_client_server(std::shared_ptr<ClientApiContext> state,
                                                        std::uint16_t port, std::string bind) {
  console::out("🚀 Starting client server on port " + std::to_string(port));
  if (!state->setup_complete->load()) {
    console::out("⏳ Setup incomplete — open http://" + bind + ":" + std::to_string(port) +
                 "/ to finish configuration");
  }
  // Shared way out for a bad address and a failed bind: it prints the error and returns the same
  // text to the caller.
  const auto failed = [](const std::string& error) -> Result<http::Server> {
    console::err("❌ Client server error: " + error);
    return fail(error);
  };

  const auto address = http::parse_socket_address(bind + ":" + std::to_string(port));
  if (!address) co_return failed(address.error());
  // The router gets a copy of state, which is still needed below. The token is handed over by
  // value, so a later change of the proxy settings does not reach this middleware.
  auto server = http::Server::bind(co_await asio::this_coro::executor, *address, build_client_router(state),
                                   client_server_middleware(bind, state->proxy->settings.local_token),
                                   client_server_options());
  if (!server) co_return failed(server.error());
  // Port 0 asks the system for a free port: the routes (the status's local
  // address) show the one it gave. Nothing is served before this.
  state->port = server->port();
  server->start_accepting();

  console::out("");
  console::out("╔══════════════════════════════════════╗");
  console::out("║     zureRA Client Server Starting      ║");
  console::out("╚══════════════════════════════════════╝");
  console::out("");
  // The parsed address still carries the requested port. If port 0 was asked for and the system
  // gave 50123, the banner has to show 50123.
  auto bound = *address;
  bound.port(server->port());
  console::out("🌐 Listening on http://" + http::format_socket_address(bound));
  console::out("🖥️  Web UI: http://" + bind + ":" + std::to_string(bound.port()) + "/");
  // The user part of the backend URL is redacted so that a name or password in it is not printed.
  if (const auto backend = state->llm_registry->default_backend()) {
    console::out("📡 LLM backend: " + http::redact_url_userinfo(backend->base_url()));
  }
  console::out("✅ Client server is ready!");
  console::out("");
  co_return server;
}

}  // namespace zurera
