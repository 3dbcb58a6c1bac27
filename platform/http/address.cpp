#include "platform/http/address.hpp"

#include <charconv>

namespace zurera::platform::http {

namespace asio = boost::asio;

Result<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  const auto invalid = [] { return fail("invalid socket address syntax"); };
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return invalid();
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return invalid();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5) return invalid();
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return invalid();

  boost::system::error_code error;
  asio::ip::address address;
  if (text.starts_with('[')) {
    address = asio::ip::make_address_v6(std::string(host), error);
  } else {
    address = asio::ip::make_address_v4(std::string(host), error);
  }
  if (error) return invalid();
  return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

std::string format_socket_address(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

bool is_loopback_address(std::string_view text) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address(std::string(text), error);
  if (error) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

}  // namespace zurera::platform::http
