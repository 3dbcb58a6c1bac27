#pragma once
// TCP on Asio: dialling /ip4 and /dns4 addresses (names resolved by the
// operating system) and listening on /ip4 addresses.
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <vector>

#include "platform/libp2p/multiaddr.hpp"
#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p {

inline constexpr int kDefaultListenBacklog = 1024;

class TcpStream : public Stream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<IoResult<void>> write_buffers(std::span<const boost::asio::const_buffer> buffers) override;
  Task<IoResult<void>> close_write() override;
  void reset() override;

  // The remote address as /ip4/../tcp/.. (empty when unknown).
  const Multiaddr& remote_address() const { return remote_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  Multiaddr remote_;
  // Small reads (protocol negotiation, handshake prefixes) go through this
  // buffer; large ones go straight to the caller.
  Bytes small_;
  std::size_t small_begin_ = 0;
  std::size_t small_end_ = 0;
};

Multiaddr to_multiaddr(const boost::asio::ip::tcp::endpoint& endpoint);

// Connects to `address` (/ip4/A/tcp/P or /dns4/NAME/tcp/P, anything after the
// port, such as /p2p/, is ignored here).
Task<IoResult<std::unique_ptr<TcpStream>>> tcp_dial(const boost::asio::any_io_executor& executor,
                                                    const Multiaddr& address);

class TcpListener {
 public:
  // Binds /ip4/A/tcp/P (port 0: chosen by the system).
  static IoResult<std::unique_ptr<TcpListener>> listen(const boost::asio::any_io_executor& executor,
                                                       const Multiaddr& address,
                                                       int backlog = kDefaultListenBacklog);
  Task<IoResult<std::unique_ptr<TcpStream>>> accept();
  void close();
  // The addresses it can be reached on: the bound address, or for 0.0.0.0
  // one per IPv4 address of the machine's interfaces.
  std::vector<Multiaddr> reachable_addresses() const;

 private:
  explicit TcpListener(boost::asio::ip::tcp::acceptor acceptor);
  boost::asio::ip::tcp::acceptor acceptor_;
  Multiaddr bound_;
};

}  // namespace zurera::platform::libp2p
