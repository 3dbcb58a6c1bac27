/*
 * Settles the port, lobby address and Ollama host from the environment and the arguments, and
 * prints the outcome. The resolving step writes nothing itself: port texts it had to pass over are
 * kept in the settings, and the printing step turns them into warnings after the banner. The
 * settings must therefore be resolved in full before they are printed, since a warning names the
 * port that won in the end.
 */
#include "peer_core/startup_settings.hpp"

#include <charconv>

#include "config/client_config.hpp"
#include "config/client_config_env.hpp"
#include "gpu/probe_mode.hpp"
#include "lobby_session/session_env.hpp"
#include "peer_core/version.hpp"
#include "platform/core/console.hpp"
#include "platform/core/env.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace console = platform::core::console;
using platform::core::env_var;

StartupSettings resolve_startup_settings(const std::vector<std::string>& args) {
  // A missing argument reads as no value, so the list may have any length, even zero.
  const auto arg = [&](std::size_t i) -> std::optional<std::string> {
    return i < args.size() ? std::optional(args[i]) : std::nullopt;
  };
  StartupSettings settings;
  std::optional<std::uint16_t> port;
  if (const auto text = env_var("ZURERA_PROXY_PORT")) {
    port = parse_port(*text);
    if (port) {
      // The source is a view, so only string literals are put in it; text from a local string
      // would not outlive this function.
      settings.port_source = "ZURERA_PROXY_PORT";
    } else {
      settings.ignored_port_text = *text;
    }
  }
  // The argument is parsed even when the environment has already given the port, so that a bad one
  // is still reported. With ZURERA_PROXY_PORT=abc and argument 9000, the port is 9000, its source
  // is "the PORT argument" and abc is kept for the warning.
  if (const auto text = arg(1)) {
    const auto argument = parse_port(*text);
    if (!argument) {
      settings.ignored_port_argument = *text;
    } else if (!port) {
      port = argument;
      settings.port_source = "the PORT argument";
    }
  }
  // When neither source parsed, port_source still has its initial "the default", which fits the
  // fallback taken here.
  settings.port = port.value_or(kDefaultProxyPort);
  settings.lobby_address =
      env_var("ZURERA_LOBBY_HOST").or_else([&] { return arg(2); }).value_or(std::string(kDefaultLobbyHost));
  settings.ollama_host = env_var("ZURERA_OLLAMA_HOST").or_else([&] { return arg(3); });
  return settings;
}

std::uint64_t model_poll_interval_secs() {
  return model_poll_secs();
}

void print_startup_lines(const StartupSettings& settings) {
  console::out("╔══════════════════════════════════════╗");
  console::out("║       zureRA Client - Startup          ║");
  console::out("╚══════════════════════════════════════╝");
  console::out("");
  console::out(" Model poll interval: " + std::to_string(model_poll_interval_secs()) + "s");
  console::out(" GPU probe mode: " + std::string(gpu_probe_mode_name(gpu_probe_mode())));
  console::out(" zureRA client docker-v2");
  console::out(" Version: " + std::string(client_version()));
  console::out(" Proxy port: " + std::to_string(settings.port) + " | lobby: " + settings.lobby_address +
               " | ollama: " + settings.ollama_host.value_or("(none)"));
  if (settings.ignored_port_text) {
    console::err("⚠️ ZURERA_PROXY_PORT='" + *settings.ignored_port_text +
                 "' is not a port (0 to 65535); using port " + std::to_string(settings.port) + " from " +
                 std::string(settings.port_source));
  }
  // Separate from the warning above because both can apply in one run: with abc in the variable
  // and xyz as the argument, each line names its own text and the default port.
  if (settings.ignored_port_argument) {
    console::err("⚠️ PORT argument '" + *settings.ignored_port_argument +
                 "' is not a port (0 to 65535); using port " + std::to_string(settings.port) + " from " +
                 std::string(settings.port_source));
  }
  if (const auto group = env_var("ZURERA_ROOM_GROUP")) console::out(" Docker room group: " + *group);
}

// A blank value counts as unset, so the hint does not show a command line without a program in it.
std::string run_command() {
  auto named = env_var("ZURERA_RUN_COMMAND");
  return named && !platform::core::is_blank(*named) ? *named : std::string("zurera-peer");
}

void print_lobby_hint() {
  console::err(
      "   To use another lobby: ZURERA_LOBBY_HOST=host:port (https://host for TLS), or the second "
      "argument (" +
      run_command() +
      " PORT LOBBY); to try everything on this machine: scripts/try-local, "
      "or scripts/try-local --fakes-only for a local test lobby");
}

}  // namespace zurera
