/*
 * Turns environment text and the configured lobby address into values a lobby session works with:
 * a poll period, a timestamp, a socket URL, ICE servers and socket options. The functions share no
 * state. Both address functions go through normalize_lobby_address, so the URL and the certificate
 * decision rest on the same normalised address.
 */
#include "lobby_session/session_env.hpp"

#include <charconv>
#include <chrono>

#include "config/lobby_url.hpp"
#include "lobby/lobby_transport.hpp"
#include "lobby_session/session_limits.hpp"
#include "platform/core/env.hpp"

namespace zurera {

std::uint64_t model_poll_secs_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultModelPollSecs;
  std::string_view text = *value;
  // from_chars accepts no leading plus, so one is dropped here: "+45" gives 45, while "++45" still
  // falls back to the default.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultModelPollSecs;
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // Overflow sets ec, and trailing characters leave end short of the text, so "30s" gives the
  // default rather than 30. "0" parses and is returned as 0.
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultModelPollSecs;
  return secs;
}

std::uint64_t model_poll_secs() {
  return model_poll_secs_from(platform::core::env_var("ZURERA_MODEL_POLL_SECS"));
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string lobby_ws_base_url(std::string_view lobby_address) {
  const LobbyAddress normalised = normalize_lobby_address(lobby_address);
  return std::string(normalised.tls ? "wss" : "ws") + "://" + normalised.address;
}

std::vector<IceServerConfig> default_ice_servers() {
  IceServerConfig stun;
  stun.urls = {"stun:stun.l.google.com:19302"};
  return {stun};
}

std::string ice_choice_line(const std::vector<IceServerConfig>& servers) {
  bool turn = false;
  for (const auto& server : servers) {
    // The prefix also matches "turns:" URLs; one match in any entry decides the line.
    for (const auto& url : server.urls) turn = turn || (url.size() >= 4 && url.starts_with("turn"));
  }
  const std::string count = std::to_string(servers.size());
  return turn ? "🧊 ICE: TURN relay configured (" + count + " server entries)"
              : "🧊 ICE: STUN-only (" + count + " server entries)";
}

namespace {

// Returns a view into its argument, without port or brackets: "[::1]:9000" gives "::1",
// "localhost:9000" gives "localhost".
std::string_view host_of_address(std::string_view address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    return close == std::string_view::npos ? address.substr(1) : address.substr(1, close - 1);
  }
  const auto colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

}  // namespace

platform::http::WebSocketOptions lobby_socket_options(std::string_view lobby_address,
                                                      const std::string& extra_ca_file) {
  platform::http::WebSocketOptions options;
  options.connect_timeout = kLobbyConnectBound;
  options.handshake_timeout = kLobbyConnectBound;
  options.max_message_size = kLobbyMaxMessageBytes;
  options.queue_capacity = kLobbySocketQueue;
  options.close_timeout = kLobbyCloseBound;
  options.extra_ca_file = extra_ca_file;
  // Kept in a named string because the host checked below is a view into it.
  const std::string address = normalize_lobby_address(lobby_address).address;
  options.verify_tls = !extra_ca_file.empty() || !is_loopback_host(host_of_address(address));
  return options;
}

}  // namespace zurera
