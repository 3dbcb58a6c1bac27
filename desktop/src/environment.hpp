#pragma once
// The environment the shell hands the peer core: the lobby host, the local
// port, the configuration and database paths in the application directory,
// and the lobby's TLS switch. Exported on the main thread before any other
// thread of the process exists, so no reader of the environment runs beside
// the writes.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/settings.hpp"

namespace zurera::desktop {

// The variables in the order they are set: ZURERA_LOBBY_HOST,
// ZURERA_PROXY_PORT, ZURERA_CONFIG_PATH, ZURERA_TX_DB_PATH, then
// ZURERA_LOBBY_TLS="1" only when the lobby is reached over TLS (otherwise that
// variable stays as the process has it).
ShellResult<std::vector<std::pair<std::string, std::string>>> peer_environment(const LobbyHost& lobby,
                                                                               std::uint16_t port);

// Computes the variables, then sets them all; nothing is set when a path
// fails. A value the system cannot store (one holding a NUL character) fails.
ShellResult<void> export_peer_environment(const LobbyHost& lobby, std::uint16_t port);

}  // namespace zurera::desktop
