#pragma once
// Small readers of the lobby session: the advertisement period, the clock,
// the lobby's WebSocket address and the ICE servers of the environment.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p_protocol/ice_server_config.hpp"
#include "platform/http/websocket_client.hpp"

namespace zurera {

// ZURERA_MODEL_POLL_SECS: an optional "+" and decimal digits that fit 64 bits,
// untrimmed; anything else (and unset) gives 30.
std::uint64_t model_poll_secs();
std::uint64_t model_poll_secs_from(const std::optional<std::string>& value);

// Whole seconds since the UNIX epoch; 0 before it.
std::uint64_t unix_now_secs();

// "ws://host[:port]" or "wss://host[:port]" of a lobby address as configured.
std::string lobby_ws_base_url(std::string_view lobby_address);

// One public STUN server on port 19302.
std::vector<IceServerConfig> default_ice_servers();

// "🧊 ICE: TURN relay configured ({n} server entries)" when a URL begins with
// "turn" (exact bytes), else "🧊 ICE: STUN-only ({n} server entries)". No
// credentials ever appear in it.
std::string ice_choice_line(const std::vector<IceServerConfig>& servers);

// How the session's WebSocket connects: certificates are checked (peer,
// host name, SNI) for every lobby except one on this machine without a CA
// file of its own; a CA file given is always used and checked against.
platform::http::WebSocketOptions lobby_socket_options(std::string_view lobby_address,
                                                      const std::string& extra_ca_file);

}  // namespace zurera
