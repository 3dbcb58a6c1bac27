#pragma once
// A loopback address where nothing listens, for as long as it lives.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

namespace zurera::test {

// A bound socket that never listens refuses every connection, and no other
// program gets its port meanwhile (a port merely freed again may be taken by
// another test's server in a parallel run).
class ClosedPort {
 public:
  ClosedPort() : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace zurera::test
