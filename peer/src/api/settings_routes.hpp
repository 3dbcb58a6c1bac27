#pragma once
// GET and PUT /api/client/settings: the peer-wide settings of the dashboard's
// settings panels. A PUT writes only what its body carries; a change of
// ollama_tls_insecure replaces the LLM HTTP client and re-attaches the servers.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/api_context.hpp"
#include "api/client_bodies.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace zurera {

// Applies the update to the record; true when ollama_tls_insecure changed.
// Absent and null leave a setting alone; for the two request defaults null
// and 0 clear the stored value.
bool apply_settings_update(ClientConfig& config, const SettingsUpdateBody& update);

boost::asio::awaitable<platform::http::Response> handle_get_settings(
    std::shared_ptr<ClientApiContext> context, platform::http::Request& request);
boost::asio::awaitable<platform::http::Response> handle_put_settings(
    std::shared_ptr<ClientApiContext> context, platform::http::Request& request);

}  // namespace zurera
