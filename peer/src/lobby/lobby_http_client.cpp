/*
 * Fills the client options from the two time limits in the header, with TLS verification on, and
 * creates the client from them.
 */
#include "lobby/lobby_http_client.hpp"

namespace zurera {

platform::http::ClientOptions lobby_http_client_options() {
  platform::http::ClientOptions options;
  options.total_timeout = kLobbyRequestTimeout;
  options.connect_timeout = kLobbyConnectTimeout;
  options.verify_tls = true;
  return options;
}

Result<platform::http::Client> build_lobby_http_client() {
  return platform::http::Client::create(lobby_http_client_options());
}

}  // namespace zurera
