#pragma once
// A condition variable for coroutines that share one executor (a strand):
// waiters re-check their condition after every wake-up, so a notify without
// a waiter is never lost.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p::detail {

class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  // Returns after the next notify_all (or a cancellation of the caller).
  Task<void> wait() { co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)); }
  void notify_all() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace zurera::platform::libp2p::detail
