#pragma once
// A flag that coroutines of one serial executor wait on with a deadline;
// set() wakes every waiter. Only ever touched on that executor.
#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <vector>

#include "platform/asio/use_tuple.hpp"

namespace zurera::platform::webrtc::detail {

class EventFlag {
 public:
  bool is_set() const { return set_; }
  void set() {
    set_ = true;
    for (auto* timer : waiters_) timer->cancel();
  }
  void reset() { set_ = false; }
  // Wakes the waiters without setting the flag (they look again at what they wait for).
  void poke() {
    for (auto* timer : waiters_) timer->cancel();
  }
  // True when the flag was set before the deadline.
  boost::asio::awaitable<bool> wait_until(boost::asio::any_io_executor executor,
                                          std::chrono::steady_clock::time_point deadline) {
    if (set_) co_return true;
    boost::asio::steady_timer timer(executor, deadline);
    waiters_.push_back(&timer);
    co_await timer.async_wait(kUseTuple);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &timer));
    co_return set_;
  }

 private:
  bool set_ = false;
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace zurera::platform::webrtc::detail
