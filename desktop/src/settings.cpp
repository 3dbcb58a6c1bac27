/*
 * Works out which lobby address and local port the shell starts with, from a JSON file,
 * environment variables and built-in defaults, and where the per-user files lie. The file paths
 * are all built on the configuration directory, which is created on the way. The host and port
 * choosers each read the settings file afresh and cache nothing, so an edit between two calls
 * shows in the later one. A settings file that cannot be read or parsed ends the choice with an
 * error instead of falling through to the next source.
 */
#include "desktop/src/settings.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "config/lobby_url.hpp"
#include "platform/core/case_mapping.hpp"
#include "platform/core/env.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json.hpp"

namespace zurera::desktop {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::core::env_var;
using platform::core::is_blank;
using platform::core::trim_unicode;

// Built on the first call and shared by reference afterwards.
const json::Record<DesktopSettings>& json_record(json::For<DesktopSettings>) {
  static const auto record = json::Record<DesktopSettings>("DesktopSettings")
                                 .defaulted("lobby_host", &DesktopSettings::lobby_host)
                                 .defaulted("proxy_port", &DesktopSettings::proxy_port);
  return record;
}

namespace {

constexpr std::string_view kDefaultLobbyHost = "lobby.zurera.network";
constexpr std::string_view kAddressRequired = "Lobby server address is required.";

// Only the text is lowered for the comparison, so the prefix must be given in lower case. On a
// mismatch the text stays untouched.
bool drop_prefix_ignoring_case(std::string_view& text, std::string_view prefix) {
  if (text.size() < prefix.size() || platform::core::ascii_lower(text.substr(0, prefix.size())) != prefix) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

// Asking for a path has a side effect: the directory is created, though the file itself need not
// exist.
ShellResult<fs::path> app_file(std::string_view name) {
  auto dir = app_config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / name;
}

}  // namespace

std::string_view default_lobby_host() {
  return kDefaultLobbyHost;
}

Result<LobbyHost> normalize_lobby_host(std::string_view text) {
  text = trim_unicode(text);
  if (text.empty()) return fail(std::string(kAddressRequired));
  drop_prefix_ignoring_case(text, "http://");
  const bool https = drop_prefix_ignoring_case(text, "https://");
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return fail(std::string(kAddressRequired));

  LobbyHost host{std::string(text), https};
  if (text.find(':') == std::string_view::npos) {
    // A lobby asked for over https keeps TLS, so without a port it takes TLS's own.
    const bool tls_port = https || in_network_domain(text);
    host.address += tls_port ? ":443" : ":8080";
  }
  host.tls = host.tls || host.address.ends_with(":443");
  return host;
}

ShellResult<fs::path> app_config_dir() {
  fs::path base;
  if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = env_var("HOME"); home && fs::path(*home).is_absolute()) {
    base = fs::path(*home) / ".config";
  } else {
    return std::unexpected(ShellError{"failed to resolve app config directory",
                                      "neither XDG_CONFIG_HOME nor HOME names an absolute directory"});
  }
  fs::path dir = base / kAppIdentifier;
  std::error_code error;
  // A directory that already exists is not an error here.
  fs::create_directories(dir, error);
  if (error) return std::unexpected(ShellError{"failed to create app config directory", error.message()});
  return dir;
}

ShellResult<fs::path> desktop_settings_path() {
  return app_file("desktop_settings.json");
}
ShellResult<fs::path> app_client_config_path() {
  return app_file("client_config.json");
}
ShellResult<fs::path> app_tx_db_path() {
  return app_file("zurera_transactions.db");
}

ShellResult<DesktopSettings> read_desktop_settings() {
  auto path = desktop_settings_path();
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  if (!fs::exists(*path, error)) return DesktopSettings{};

  std::ifstream file(*path, std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  // An empty file passes this check, since inserting nothing sets the fail bit on the text stream
  // and not on the file; the JSON reader then decides about the empty text.
  if (!file || file.bad()) {
    return std::unexpected(ShellError{"read " + path->string(), std::strerror(errno)});
  }
  auto settings = json::read<DesktopSettings>(text.str());
  if (!settings) return std::unexpected(ShellError{"parse " + path->string(), settings.error()});
  return std::move(*settings);
}

ShellResult<LobbyHost> load_desktop_settings() {
  auto path = desktop_settings_path();
  if (!path) return std::unexpected(path.error());
  auto normalised = [](std::string_view text) -> ShellResult<LobbyHost> {
    auto host = normalize_lobby_host(text);
    if (!host) return std::unexpected(ShellError{host.error(), {}});
    return std::move(*host);
  };
  std::error_code error;
  // Without this check a missing file would yield the default record, whose filled-in host would
  // hide ZURERA_LOBBY_HOST.
  if (fs::exists(*path, error)) {
    auto settings = read_desktop_settings();
    if (!settings) return std::unexpected(settings.error());
    if (!is_blank(settings->lobby_host)) return normalised(settings->lobby_host);
  }
  if (auto env = env_var("ZURERA_LOBBY_HOST"); env && !is_blank(*env)) return normalised(trim_unicode(*env));
  return normalised(default_lobby_host());
}

ShellResult<std::uint16_t> client_proxy_port() {
  auto settings = read_desktop_settings();
  if (!settings) return std::unexpected(settings.error());
  // A stored 0 moves on to the environment: "9000" there gives 9000, while "0" or "70000" gives
  // 11345.
  if (settings->proxy_port != 0) return settings->proxy_port;
  if (auto env = env_var("ZURERA_PROXY_PORT")) {
    if (auto port = platform::core::parse_unsigned<std::uint16_t>(*env); port && *port != 0) return *port;
  }
  return kDefaultProxyPort;
}

}  // namespace zurera::desktop
