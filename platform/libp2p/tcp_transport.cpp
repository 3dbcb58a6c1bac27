/*
 * Carries the byte stream over plain TCP sockets, for both outgoing and incoming connections.
 * Dialling and listening check a multiaddress with the same helper and turn it into an IPv4
 * endpoint or a name to resolve; a connected socket is then moved into a stream that owns it.
 * Socket failures come back as error results, not exceptions, because the error code overloads or
 * tuple completions are used throughout. Reads share a small buffer with two offsets, so they must
 * not overlap, and buffered bytes have to be handed out before the socket is read again.
 */
#include "platform/libp2p/tcp_transport.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "platform/asio/use_tuple.hpp"

namespace zurera::platform::libp2p {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Reads shorter than this are served from the stream's own buffer.
constexpr std::size_t kSmallRead = 4096;

// An /ip4 address, or a /dns4 name to resolve.
struct HostPort {
  asio::ip::address_v4 ip;
  std::string name;
  bool is_name = false;
  std::uint16_t port = 0;
};

// Splits an address into host and port for dialling and listening. The order is fixed: host first,
// TCP port second, so /tcp/80 alone or a host without a port is refused.
IoResult<HostPort> host_port(const Multiaddr& address) {
  const auto& c = address.components();
  if (c.size() < 2 || c[1].protocol != MultiaddrProtocol::kTcp) return io_fail(Errc::kAddressNotSupported);
  HostPort out;
  out.port = tcp_port_of(c[1].value);
  if (c[0].protocol == MultiaddrProtocol::kIp4) {
    const auto& v = c[0].value;
    // Reads four bytes, relying on an /ip4 component holding exactly that many.
    out.ip = asio::ip::address_v4(asio::ip::address_v4::bytes_type{v[0], v[1], v[2], v[3]});
  } else if (c[0].protocol == MultiaddrProtocol::kDns4) {
    out.name = std::string(as_text(c[0].value));
    out.is_name = true;
  } else {
    return io_fail(Errc::kAddressNotSupported);
  }
  for (std::size_t i = 2; i < c.size(); ++i)
    if (c[i].protocol != MultiaddrProtocol::kP2p) return io_fail(Errc::kAddressNotSupported);
  return out;
}

}  // namespace

Multiaddr to_multiaddr(const tcp::endpoint& endpoint) {
  Multiaddr out;
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (!address.is_v4()) return out;
  out.push_ip4(address.to_v4().to_uint()).push_tcp(endpoint.port());
  return out;
}

TcpStream::TcpStream(tcp::socket socket) : socket_(std::move(socket)), small_(kSmallRead) {
  error_code ec;
  // Without this the kernel may hold back a small write until earlier data is acknowledged, which
  // delays short handshake messages. A failure is ignored, since the stream works either way.
  socket_.set_option(tcp::no_delay(true), ec);
  // Taken now because the socket can no longer tell once it is closed. If the peer has already
  // gone, the address stays empty and the stream is still created.
  if (auto remote = socket_.remote_endpoint(ec); !ec) remote_ = to_multiaddr(remote);
}

Task<IoResult<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buffer) {
  // Refills only when nothing is left over, as a refill overwrites the buffer from its start. Say
  // 300 bytes arrive for a 2-byte read: 2 are copied, the offsets become 2 and 300, and the next
  // reads take the other 298 without a system call.
  if (small_begin_ == small_end_ && buffer.size() < kSmallRead) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(small_), kUseTuple);
    if (ec) co_return io_fail(ec);
    small_begin_ = 0;
    small_end_ = n;
  }
  // Left-over bytes go first even to a large read, or the caller would see the stream out of
  // order. Such a read may return less than asked for, which the interface allows.
  if (small_begin_ < small_end_) {
    std::size_t n = std::min(buffer.size(), small_end_ - small_begin_);
    std::memcpy(buffer.data(), small_.data() + small_begin_, n);
    small_begin_ += n;
    co_return n;
  }
  // Reached with an empty buffer and a request of at least kSmallRead bytes, so the data lands in
  // the caller's memory without a copy.
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kUseTuple);
  if (ec) co_return io_fail(ec);
  co_return n;
}

Task<IoResult<void>> TcpStream::write_buffers(std::span<const asio::const_buffer> buffers) {
  // Repeats partial writes until the buffers are sent or an error occurs. The memory they point to
  // must stay valid until this completes.
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kUseTuple);
  if (ec) co_return io_fail(ec);
  co_return IoResult<void>{};
}

Task<IoResult<void>> TcpStream::close_write() {
  error_code ec;
  // Data already handed to the kernel still goes out before the end of stream, so a pending write
  // has to finish before this is called.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return io_fail(ec);
  co_return IoResult<void>{};
}

void TcpStream::reset() {
  error_code ec;
  // Closing cancels a pending read or write, which then completes with an error in the coroutine
  // that awaits it.
  socket_.close(ec);
}

Task<IoResult<std::unique_ptr<TcpStream>>> tcp_dial(const asio::any_io_executor& executor,
                                                    const Multiaddr& address) {
  auto target = host_port(address);
  if (!target) co_return io_fail(target.error());
  tcp::socket socket(executor);
  if (target->is_name) {
    tcp::resolver resolver(executor);
    auto [ec, results] =
        co_await resolver.async_resolve(tcp::v4(), target->name, std::to_string(target->port), kUseTuple);
    if (ec) co_return io_fail(ec);
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, results, kUseTuple);
    if (connect_ec) co_return io_fail(connect_ec);
  } else {
    tcp::endpoint endpoint(target->ip, target->port);
    auto [connect_ec] = co_await socket.async_connect(endpoint, kUseTuple);
    if (connect_ec) co_return io_fail(connect_ec);
  }
  co_return std::make_unique<TcpStream>(std::move(socket));
}

IoResult<std::unique_ptr<TcpListener>> TcpListener::listen(const asio::any_io_executor& executor,
                                                           const Multiaddr& address, int backlog) {
  auto target = host_port(address);
  if (!target) return io_fail(target.error());
  // Stricter than dialling: a name or a trailing /p2p is refused, since what is bound must be a
  // plain local address and port.
  if (target->is_name || address.components().size() != 2) return io_fail(Errc::kAddressNotSupported);
  tcp::endpoint endpoint(target->ip, target->port);
  error_code ec;
  tcp::acceptor acceptor(executor);
  if (acceptor.open(endpoint.protocol(), ec); ec) return io_fail(ec);
  // Has to come before bind. It lets a restarted process take its port again while old connections
  // still linger in the kernel.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return io_fail(ec);
  if (acceptor.bind(endpoint, ec); ec) return io_fail(ec);
  if (acceptor.listen(backlog, ec); ec) return io_fail(ec);
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(acceptor)));
}

TcpListener::TcpListener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
  error_code ec;
  // Asks the socket instead of keeping the requested address: for port 0 this yields the port the
  // system chose.
  if (auto local = acceptor_.local_endpoint(ec); !ec) bound_ = to_multiaddr(local);
}

Task<IoResult<std::unique_ptr<TcpStream>>> TcpListener::accept() {
  // Takes one connection per call, so the caller loops. Closing the listener ends a pending accept
  // with an error.
  auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
  if (ec) co_return io_fail(ec);
  co_return std::make_unique<TcpStream>(std::move(socket));
}

void TcpListener::close() {
  error_code ec;
  acceptor_.close(ec);
}

std::vector<Multiaddr> TcpListener::reachable_addresses() const {
  if (bound_.empty()) return {};
  const auto& ip = bound_.components()[0].value;
  bool unspecified = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0;
  if (!unspecified) return {bound_};
  std::vector<Multiaddr> out;
  std::uint16_t port = *bound_.tcp_port();
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, the caller gets the unspecified address itself rather than
  // nothing.
  if (getifaddrs(&list) != 0) return {bound_};
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may have no address at all, so the null check must precede the family check.
    // Loopback addresses are kept.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    Multiaddr addr;
    // The kernel structure is in network byte order, while push_ip4 takes a host-order number, as
    // to_multiaddr also passes it.
    addr.push_ip4(ntohl(in->sin_addr.s_addr)).push_tcp(port);
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace zurera::platform::libp2p
