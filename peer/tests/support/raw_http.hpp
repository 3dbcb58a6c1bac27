#pragma once
// One HTTP/1.1 exchange over a plain socket, with every header as the test
// writes it (Host, Origin included): what curl does with -H.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zurera::test {

struct RawReply {
  unsigned status = 0;
  std::string head;  // status line and header fields
  std::string body;

  // The first header field of that name (lower-case name expected), or "".
  std::string header(const std::string& lower_name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const auto end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (colon != std::string::npos && name == lower_name) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
      at = end;
    }
    return "";
  }
};

// Sends the request with "Connection: close" and reads until the server closes.
// Host defaults to 127.0.0.1:<port> unless the headers name one.
inline RawReply raw_http(std::uint16_t port, const std::string& method, const std::string& target,
                         std::vector<std::pair<std::string, std::string>> headers = {},
                         const std::string& body = "") {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    has_host = has_host || name == "Host";
    request += name + ": " + value + "\r\n";
  }
  if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  asio::write(socket, asio::buffer(body));
  std::string data;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(data), ec);
  RawReply reply;
  const auto head_end = data.find("\r\n\r\n");
  reply.head = data.substr(0, head_end);
  if (head_end != std::string::npos) reply.body = data.substr(head_end + 4);
  if (reply.head.size() > 12) reply.status = static_cast<unsigned>(std::stoul(reply.head.substr(9, 3)));
  return reply;
}

}  // namespace zurera::test
