#pragma once
// The time a lobby session's loop goes by for its advertisement ticks: the
// steady clock in the peer. Tests drive a clock of their own, so that a tick
// comes when they move the time on rather than after real seconds.
#include <chrono>
#include <memory>

namespace zurera {

class SessionClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~SessionClock() = default;
  virtual Clock::time_point now() const = 0;
  // How long the loop may wait for a lobby frame before it looks at the time
  // again, when its next tick falls at `tick` (later than now()).
  virtual std::chrono::milliseconds wait_for_tick(Clock::time_point tick) const = 0;
};

// The steady clock: the loop waits until the tick itself.
std::shared_ptr<const SessionClock> steady_session_clock();

}  // namespace zurera
