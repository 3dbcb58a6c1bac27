#pragma once
// Lobby address forms: one canonical "host:port" text plus a TLS flag, and the
// URLs of the lobby's HTTP endpoints built from it.
#include <cstdint>
#include <string>
#include <string_view>

namespace zurera {

// Domain of the network's public lobby: addresses in it default to TLS on 443.
inline constexpr std::string_view kNetworkDomain = "zurera.network";
inline constexpr std::uint16_t kLobbyTlsPort = 443;
inline constexpr std::uint16_t kLobbyPlainPort = 8080;

struct LobbyAddress {
  std::string address;  // host ":" port
  bool tls = false;

  bool operator==(const LobbyAddress&) const = default;
};

// The network's domain itself or a name under it (letter case ignored); a name
// that merely ends with the domain's letters is not.
bool in_network_domain(std::string_view host);

// Normalises any accepted form ("host", "host:port", "http(s)://host:port/",
// "[v6]:port", ...). Reads ZURERA_LOBBY_TLS on every call. An address that was
// once given with "https://" keeps TLS for the rest of the process, also when
// it comes back later as the bare stored "host:port" text.
LobbyAddress normalize_lobby_address(std::string_view text);

// Scheme by the TLS flag, "://", the normalised address, then the path (a "/"
// is put in front of a path that lacks one).
std::string lobby_http_url(std::string_view address, std::string_view path);

// " Lobby API: {url} (ZURERA_LOBBY_TLS={raw value or (unset)})", without the line break.
std::string lobby_api_line(std::string_view address);
void print_lobby_api_line(std::string_view address);

}  // namespace zurera
