#pragma once
// The desktop settings (desktop_settings.json, read and never written), the
// files of the per-user application configuration directory, and how the shell
// picks the lobby host and the local port before it starts the peer core.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace zurera::desktop {

inline constexpr std::string_view kAppIdentifier = "com.zurera.app";
inline constexpr std::string_view kProductName = "zureRA";
inline constexpr std::uint16_t kDefaultProxyPort = 11345;

// A failure with the message a dialog shows and the cause beneath it (empty
// when there is none).
struct ShellError {
  std::string message;
  std::string cause;
};
template <typename T>
using ShellResult = std::expected<T, ShellError>;

// The network's default lobby host: a name inside the network's domain without
// a port, so that its normalised form ends with ":443".
std::string_view default_lobby_host();

struct DesktopSettings {
  std::string lobby_host{default_lobby_host()};
  std::uint16_t proxy_port = kDefaultProxyPort;  // 0: not chosen
};

// A normalised lobby address ("host:port", no scheme) and whether the lobby is
// reached over TLS: given with "https://", or on port 443.
struct LobbyHost {
  std::string address;
  bool tls = false;

  bool operator==(const LobbyHost&) const = default;
};

// Trims white space, drops one "http://" and then one "https://" prefix (any
// letter case) and every trailing "/". A text with a ":" keeps its port; a
// name inside the network's domain, or one given with "https://", gets ":443";
// any other gets ":8080". Fails with "Lobby server address is required." when
// nothing is left.
Result<LobbyHost> normalize_lobby_host(std::string_view text);

// $XDG_CONFIG_HOME (an absolute path), else $HOME/.config, joined with the
// application identifier; created with its parents.
ShellResult<std::filesystem::path> app_config_dir();
ShellResult<std::filesystem::path> desktop_settings_path();
ShellResult<std::filesystem::path> app_client_config_path();
ShellResult<std::filesystem::path> app_tx_db_path();

// The record of the file, or the default record when there is no file.
// Errors: "read {path}", "parse {path}" (a key given twice, a wrong type or a
// port outside 0 to 65535 included).
ShellResult<DesktopSettings> read_desktop_settings();

// The lobby host at start: the file's non-blank lobby_host, else a non-blank
// ZURERA_LOBBY_HOST, else the default host; normalised.
ShellResult<LobbyHost> load_desktop_settings();

// The port at start: the file's non-zero proxy_port, else ZURERA_PROXY_PORT
// when it is "+"? digits and not 0, else 11345.
ShellResult<std::uint16_t> client_proxy_port();

}  // namespace zurera::desktop
