/*
 * Finds out whether a lobby URL would carry data unencrypted to another machine, and prints a
 * warning the first time each such address turns up. The URL is cut down to its authority and then
 * to its bare host, which is tested for loopback. An empty warning text is the signal that there
 * is nothing to print.
 */
#include "lobby/lobby_transport.hpp"

#include <boost/asio/ip/address.hpp>
#include <mutex>
#include <set>

#include "platform/core/case_mapping.hpp"
#include "platform/core/console.hpp"

namespace zurera {

namespace {

constexpr std::string_view kPlainScheme = "http://";

// "host:port" of a URL without its scheme and path.
std::string_view authority_of(std::string_view rest) {
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string_view host_of(std::string_view authority) {
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
  }
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(':') == colon) return authority.substr(0, colon);
  return authority;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string lower = platform::core::ascii_lower(host);
  if (lower.ends_with('.')) lower.pop_back();
  if (lower == "localhost") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(lower, ec);
  return !ec && address.is_loopback();
}

std::string plain_lobby_warning(std::string_view url) {
  if (!url.starts_with(kPlainScheme)) return {};
  const std::string_view authority = authority_of(url.substr(kPlainScheme.size()));
  if (is_loopback_host(host_of(authority))) return {};
  return "⚠️ Lobby " + std::string(authority) +
         " is reached over plain HTTP: service passwords and peer signatures travel unencrypted "
         "(give the lobby as https:// or set ZURERA_LOBBY_TLS=1)";
}

void warn_if_plain_lobby(std::string_view url) {
  const std::string warning = plain_lobby_warning(url);
  if (warning.empty()) return;
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mutex);
    // The key is the authority text, so the same host on two ports is warned about twice. The lock
    // covers the insert alone, not the console write.
    if (!warned.insert(std::string(authority_of(url.substr(kPlainScheme.size())))).second) return;
  }
  platform::core::console::err(warning);
}

}  // namespace zurera
