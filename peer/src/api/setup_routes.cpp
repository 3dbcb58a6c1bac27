#include "api/setup_routes.hpp"

#include "api/client_status.hpp"
#include "api/client_views.hpp"
#include "api/dashboard.hpp"
#include "config/client_config_file.hpp"
#include "lobby/lobby_calls.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

asio::awaitable<http::Response> handle_setup_state(std::shared_ptr<ClientApiContext> context,
                                                   http::Request&) {
  SetupState state = context->config->read([](const ClientConfig& config) { return setup_state(config); });
  if (!state.has_peer) state.config_kept_aside = config_kept_aside_at_load();
  co_return view_reply(state);
}

asio::awaitable<http::Response> handle_lobby_config(std::shared_ptr<ClientApiContext> context,
                                                    http::Request&) {
  auto config = co_await fetch_lobby_config(context->http, context->lobby_host);
  if (!config) co_return upstream_error_response("Lobby config fetch failed", config.error());
  co_return view_reply(*config);
}

asio::awaitable<http::Response> handle_client_status(std::shared_ptr<ClientApiContext> context,
                                                     http::Request&) {
  const ClientStatusView view = co_await build_client_status(*context);
  co_return json_reply(serialize_client_status(view));
}

}  // namespace zurera
