#include "lobby_session/session_clock.hpp"

namespace zurera {

namespace {

class SteadySessionClock final : public SessionClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  std::chrono::milliseconds wait_for_tick(Clock::time_point tick) const override {
    // A millisecond more, so the loop wakes just after the tick, not just before.
    return std::chrono::duration_cast<std::chrono::milliseconds>(tick - Clock::now()) +
           std::chrono::milliseconds(1);
  }
};

}  // namespace

std::shared_ptr<const SessionClock> steady_session_clock() {
  static const std::shared_ptr<const SessionClock> clock = std::make_shared<SteadySessionClock>();
  return clock;
}

}  // namespace zurera
