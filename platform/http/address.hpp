#pragma once
// Socket addresses as text: "127.0.0.1:11345" or "[::1]:11345". Host names are
// not resolved here.
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace zurera::platform::http {

// Reads an IPv4 address with port or a bracketed IPv6 address with port.
// Fails with "invalid socket address syntax".
Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// The standard text form: "127.0.0.1:80", "[::1]:80".
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

// Whether an IP address in text form ("127.0.0.1", "::1") is a loopback
// address: 127.0.0.0/8, ::1, or 127.x.y.z mapped into IPv6 ("::ffff:127.0.0.1",
// as a dual-stack [::] listener sees IPv4 clients). Anything that does not
// parse is not.
bool is_loopback_address(std::string_view address);

}  // namespace zurera::platform::http
