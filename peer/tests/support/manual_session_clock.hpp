#pragma once
// Test helper: a clock for lobby sessions that stands still until the test
// moves it on, so a test makes the advertisement ticks come instead of
// sleeping through them.
#include <chrono>
#include <mutex>

#include "lobby_session/session_clock.hpp"

namespace zurera::test {

class ManualSessionClock final : public SessionClock {
 public:
  Clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // The loop looks again soon: the time may move on at any moment.
  std::chrono::milliseconds wait_for_tick(Clock::time_point) const override {
    return std::chrono::milliseconds(5);
  }

  void advance(Clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  mutable std::mutex mutex_;
  Clock::time_point now_{};
};

}  // namespace zurera::test
