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

}  // namespace zurera::platform::http
