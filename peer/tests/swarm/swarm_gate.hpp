#pragma once
// A gate on a loopback address in front of a swarm node's port: it refuses
// the connections it is told to (each closed at once, before any byte) and
// forwards the others, and it can cut the connections it forwards. It counts
// every connection it is given (the dials of the node's address).
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <vector>

namespace zurera::test {

// Refuses the first `refused` connections (closed at once), forwards the others to `target` on 127.0.0.1.
// Cut: every forwarded connection is closed (at once, or once the dialling
// side has sent `after_bytes` more, which are dropped), and the next
// `refuse_next` connections are refused.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  Gate(boost::asio::any_io_executor executor, std::uint16_t target, int refused,
       boost::asio::ip::tcp::endpoint at =
           boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
      : acceptor_(boost::asio::make_strand(executor), at),
        port_(acceptor_.local_endpoint().port()),
        target_(target),
        refusing_(refused) {}
  void start() {
    boost::asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), boost::asio::detached);
  }
  void close() {
    boost::asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }
  void cut(int refuse_next, std::size_t after_bytes = 0) {
    boost::asio::dispatch(acceptor_.get_executor(), [self = shared_from_this(), refuse_next, after_bytes] {
      self->cut_refuses_ = refuse_next;
      self->cut_after_ = after_bytes;
      if (after_bytes == 0) self->cut_now();
    });
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  bool was_cut() const { return cuts_.load() > 0; }

 private:
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<Gate> self) {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket =
          co_await self->acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      ++self->connections_;
      if (self->refusing_ > 0) {
        --self->refusing_;
        continue;  // the socket closes here
      }
      boost::asio::co_spawn(self->acceptor_.get_executor(), self->forward(std::move(socket)),
                            boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> forward(boost::asio::ip::tcp::socket inbound) {
    auto outbound = std::make_shared<boost::asio::ip::tcp::socket>(acceptor_.get_executor());
    boost::system::error_code ec;
    co_await outbound->async_connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), target_),
        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    auto in = std::make_shared<boost::asio::ip::tcp::socket>(std::move(inbound));
    open_.push_back(in);
    open_.push_back(outbound);
    boost::asio::co_spawn(acceptor_.get_executor(), pipe(shared_from_this(), in, outbound, true),
                          boost::asio::detached);
    boost::asio::co_spawn(acceptor_.get_executor(), pipe(shared_from_this(), outbound, in, false),
                          boost::asio::detached);
  }
  static boost::asio::awaitable<void> pipe(std::shared_ptr<Gate> self,
                                           std::shared_ptr<boost::asio::ip::tcp::socket> from,
                                           std::shared_ptr<boost::asio::ip::tcp::socket> to,
                                           bool from_dialler) {
    std::array<char, 16384> buffer{};
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await from->async_read_some(
          boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      if (from_dialler && self->cut_after_ > 0) {
        if (n >= self->cut_after_) {
          self->cut_now();
          break;
        }
        self->cut_after_ -= n;
      }
      co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    from->close(ignored);
  }
  void cut_now() {
    ++cuts_;
    cut_after_ = 0;
    refusing_ = cut_refuses_;
    for (const auto& weak : open_) {
      if (auto socket = weak.lock()) {
        boost::system::error_code ignored;
        socket->close(ignored);
      }
    }
    open_.clear();
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::uint16_t target_;
  // On the acceptor's strand.
  int refusing_;
  int cut_refuses_ = 0;
  std::size_t cut_after_ = 0;
  std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> open_;
  std::atomic<int> connections_ = 0;
  std::atomic<int> cuts_ = 0;
};

}  // namespace zurera::test
