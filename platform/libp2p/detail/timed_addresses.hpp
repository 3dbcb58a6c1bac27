#pragma once
// Remote addresses noted within the last `window`: each put in is forgotten
// once the window has passed over it. An address is put in only while it is
// not held, so the set holds at most as many as were put in within a window.
#include <chrono>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>

namespace zurera::platform::libp2p::detail {

class TimedAddresses {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TimedAddresses(Clock::duration window) : window_(window) {}

  bool contains(const std::string& address, Clock::time_point now) {
    forget_before(now);
    return held_.contains(address);
  }
  void insert(const std::string& address, Clock::time_point now) {
    forget_before(now);
    if (held_.insert(address).second) order_.emplace_back(now, address);
  }

 private:
  void forget_before(Clock::time_point now) {
    while (!order_.empty() && now - order_.front().first >= window_) {
      held_.erase(order_.front().second);
      order_.pop_front();
    }
  }

  Clock::duration window_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;
  std::unordered_set<std::string> held_;
};

}  // namespace zurera::platform::libp2p::detail
