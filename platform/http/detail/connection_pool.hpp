#pragma once
// Idle plain-HTTP client connections kept for the next request to the same
// origin, as open descriptors, so that a kept connection depends on no
// io_context. A connection is taken only while it is young and the server has
// neither closed it nor sent anything unasked on it.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zurera::platform::http::detail {

class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;
  // A connection idle longer than this is closed rather than reused: servers
  // close idle keep-alive connections after a while of their own.
  static constexpr std::chrono::seconds kMaxIdle{30};
  // Idle connections kept per origin; more are closed.
  static constexpr std::size_t kMaxIdlePerOrigin = 64;

  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();  // closes what is still kept

  struct Kept {
    int descriptor = -1;  // -1: none
    bool ipv6 = false;
  };

  // A kept connected TCP socket for origin, the caller's to own; descriptor
  // -1 when there is none fit for use.
  Kept take(const std::string& origin);
  // Keeps a connected TCP socket whose last reply was read whole.
  void put(const std::string& origin, Kept socket);

 private:
  struct Idle {
    Kept socket;
    Clock::time_point since;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Idle>> idle_;
};

// The same for one runtime loop: idle connections of one client kept as live
// sockets of that loop, so that taking and putting one costs no lock (one
// system call checks that it is quiet). Touched only on its loop's thread; the
// loop's tick closes those idle for too long.
class LoopConnections {
 public:
  using Clock = ConnectionPool::Clock;

  std::optional<boost::asio::ip::tcp::socket> take(const std::string& origin);
  void put(const std::string& origin, boost::asio::ip::tcp::socket socket);
  void on_tick();

 private:
  struct Idle {
    boost::asio::ip::tcp::socket socket;
    Clock::time_point since;
  };
  std::unordered_map<std::string, std::vector<Idle>> idle_;
};

}  // namespace zurera::platform::http::detail
