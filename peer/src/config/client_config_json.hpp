#pragma once
// The JSON form of the configuration file and of the older identity file.
#include <string>
#include <string_view>

#include "config/client_config.hpp"
#include "platform/core/result.hpp"

namespace zurera {

// The whole document; any error fails the whole read.
Result<ClientConfig> read_client_config(std::string_view text);

// The indented layout of client_config.json (two spaces, no final line break).
std::string write_client_config(const ClientConfig& config);

// peer_config.json, the older file that held only the peer's identity.
struct LegacyPeerConfig {
  std::string peer_id;
  std::string service_id;
};
Result<LegacyPeerConfig> read_legacy_peer_config(std::string_view text);

}  // namespace zurera
