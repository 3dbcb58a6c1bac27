#pragma once
// The settings of the peer core's main run, from the environment and the
// command line (arguments 1, 2, 3: port, lobby address, Ollama host), and the
// first start-up lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zurera {

struct StartupSettings {
  std::uint16_t port = 11345;
  std::string lobby_address;
  std::optional<std::string> ollama_host;
  // A ZURERA_PROXY_PORT value that is not a port: the start-up names it and the
  // port it uses instead.
  std::optional<std::string> ignored_port_text;
  // The same for a PORT argument that is not a port.
  std::optional<std::string> ignored_port_argument;
  // Where the port came from: "ZURERA_PROXY_PORT", "the PORT argument" or "the default".
  std::string_view port_source = "the default";
};

// args[0] is the program. Port: ZURERA_PROXY_PORT when it parses, else
// argument 1 when it parses, else 11345; a source that does not parse is kept
// to be named and the next one is used. Lobby: ZURERA_LOBBY_HOST when set
// (even empty), else argument 2, else "127.0.0.1:8080". Ollama host:
// ZURERA_OLLAMA_HOST when set, else argument 3, else none.
StartupSettings resolve_startup_settings(const std::vector<std::string>& args);

// ZURERA_MODEL_POLL_SECS as the lobby sessions read it (30 unless it is a number).
std::uint64_t model_poll_interval_secs();

// The banner and the lines up to the Docker room group (stdout), with the
// program's version on the line after the client line, and a warning (stderr) for a
// ZURERA_PROXY_PORT or a PORT argument that was not a port.
void print_startup_lines(const StartupSettings& settings);

// What a user can do when the lobby does not answer: name another one, or
// start the local test lobby (stderr, after the probe's warning).
// The command the user started the program with, as the hints name it:
// ZURERA_RUN_COMMAND (scripts/run sets it), else "zurera-peer".
std::string run_command();

void print_lobby_hint();

}  // namespace zurera
