#include "desktop/src/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zurera::desktop {

ShellResult<std::vector<std::pair<std::string, std::string>>> peer_environment(const LobbyHost& lobby,
                                                                               std::uint16_t port) {
  auto config = app_client_config_path();
  if (!config) return std::unexpected(config.error());
  auto db = app_tx_db_path();
  if (!db) return std::unexpected(db.error());
  std::vector<std::pair<std::string, std::string>> vars{
      {"ZURERA_LOBBY_HOST", lobby.address},
      {"ZURERA_PROXY_PORT", std::to_string(port)},
      {"ZURERA_CONFIG_PATH", config->string()},
      {"ZURERA_TX_DB_PATH", db->string()},
  };
  if (lobby.tls) vars.emplace_back("ZURERA_LOBBY_TLS", "1");
  return vars;
}

ShellResult<void> export_peer_environment(const LobbyHost& lobby, std::uint16_t port) {
  auto vars = peer_environment(lobby, port);
  if (!vars) return std::unexpected(vars.error());
  for (const auto& [name, value] : *vars) {
    if (value.find('\0') != std::string::npos) {
      return std::unexpected(ShellError{"failed to set " + name, "the value holds a NUL character"});
    }
  }
  for (const auto& [name, value] : *vars) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      return std::unexpected(ShellError{"failed to set " + name, std::strerror(errno)});
    }
  }
  return {};
}

}  // namespace zurera::desktop
