/*
 * Turns the accepted forms of a lobby address into "host:port" plus a TLS flag, and builds URLs
 * and the status line from that pair. The scheme, the environment switch, the network domain and
 * the port each have a say in the flag. A process-wide set, guarded by its own mutex, remembers
 * explicit https addresses, so the result can depend on earlier calls. The URL builders normalise
 * their input themselves.
 */
#include "config/lobby_url.hpp"

#include <mutex>
#include <optional>
#include <set>

#include "platform/core/case_mapping.hpp"
#include "platform/core/console.hpp"
#include "platform/core/env.hpp"
#include "platform/core/text.hpp"

namespace zurera {
namespace {

using platform::core::ascii_lower;
using platform::core::env_var;

// Addresses given with an explicit "https://" scheme during this run.
struct TlsMemory {
  std::mutex mutex;
  std::set<std::string, std::less<>> addresses;
};

TlsMemory& tls_memory() {
  static TlsMemory memory;
  return memory;
}

// On for "1" or for "true" in any letter case; unset or any other value is off.
bool env_lobby_tls() {
  auto v = env_var("ZURERA_LOBBY_TLS");
  return v && (*v == "1" || ascii_lower(*v) == "true");
}

struct HostPort {
  std::string_view host;
  std::optional<std::uint16_t> port;
};

// The views point into text, so it must outlive the result. "host:9000" gives host and port 9000,
// while "fe80::1" stays all host because another colon stands before the last one.
HostPort split_host_port(std::string_view text) {
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return {text, std::nullopt};  // no "]": all host
    // The brackets stay part of the host, so a port can be appended again without ambiguity.
    HostPort out{text.substr(0, close + 1), std::nullopt};
    std::string_view rest = text.substr(close + 1);
    if (rest.starts_with(':')) out.port = platform::core::parse_unsigned<std::uint16_t>(rest.substr(1));
    return out;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {text, std::nullopt};
  auto port = platform::core::parse_unsigned<std::uint16_t>(text.substr(colon + 1));
  std::string_view before = text.substr(0, colon);
  if (port && before.find(':') == std::string_view::npos) return {before, port};
  return {text, std::nullopt};
}

}  // namespace

bool in_network_domain(std::string_view host) {
  std::string lower = ascii_lower(host);
  std::string_view h = lower;
  if (h == kNetworkDomain) return true;
  // The size test comes first so that the index cannot go below zero. With "a." before the
  // 14-character domain the size is 16, and index 16 - 14 - 1 = 1 is the dot.
  return h.size() > kNetworkDomain.size() && h.ends_with(kNetworkDomain) &&
         h[h.size() - kNetworkDomain.size() - 1] == '.';
}

LobbyAddress normalize_lobby_address(std::string_view text) {
  text = platform::core::trim_unicode(text);
  enum class Scheme { none, http, https } scheme = Scheme::none;
  if (text.starts_with("https://") || text.starts_with("HTTPS://")) {
    text.remove_prefix(8);
    scheme = Scheme::https;
  } else if (text.starts_with("http://") || text.starts_with("HTTP://")) {
    text.remove_prefix(7);
    scheme = Scheme::http;
  }
  while (text.ends_with('/')) text.remove_suffix(1);

  bool tls = scheme == Scheme::https || env_lobby_tls();
  HostPort hp = split_host_port(text);
  std::uint16_t default_port = kLobbyPlainPort;
  if (tls) {
    default_port = kLobbyTlsPort;
  } else if (in_network_domain(hp.host)) {
    default_port = kLobbyTlsPort;
    tls = true;
  }
  // An explicit port wins over the default, even inside the network domain.
  std::uint16_t port = hp.port.value_or(default_port);

  // Port 443 alone turns TLS on, so the memory below only makes a difference for other ports.
  LobbyAddress out{std::string(hp.host) + ":" + std::to_string(port), tls || port == kLobbyTlsPort};

  TlsMemory& memory = tls_memory();
  std::lock_guard lock(memory.mutex);
  if (scheme == Scheme::https) {
    memory.addresses.insert(out.address);
  } else if (scheme == Scheme::http) {
    memory.addresses.erase(out.address);  // an explicit plain scheme takes the memory back
  } else if (!out.tls && memory.addresses.contains(out.address)) {
    out.tls = true;
  }
  return out;
}

std::string lobby_http_url(std::string_view address, std::string_view path) {
  // Normalising here also updates the TLS memory when the address carries a scheme.
  LobbyAddress normalised = normalize_lobby_address(address);
  std::string url = normalised.tls ? "https://" : "http://";
  url += normalised.address;
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

std::string lobby_api_line(std::string_view address) {
  LobbyAddress normalised = normalize_lobby_address(address);
  std::string line = " Lobby API: ";
  line += normalised.tls ? "https://" : "http://";
  line += normalised.address;
  line += " (ZURERA_LOBBY_TLS=";
  line += env_var("ZURERA_LOBBY_TLS").value_or("(unset)");
  line += ")";
  return line;
}

void print_lobby_api_line(std::string_view address) {
  platform::core::console::out(lobby_api_line(address));
}

}  // namespace zurera
