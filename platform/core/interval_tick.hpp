#pragma once
// The grid of a periodic task: ticks at start + k * period.
#include <chrono>

namespace zurera::platform::core {

// The interval's next tick after `now` on the grid start + k * period (k >= 1):
// a late tick is not followed by catch-up ticks.
inline std::chrono::steady_clock::time_point next_interval_tick(std::chrono::steady_clock::time_point start,
                                                                std::chrono::steady_clock::time_point now,
                                                                std::chrono::steady_clock::duration period) {
  const auto elapsed = now < start ? std::chrono::steady_clock::duration::zero() : now - start;
  return start + (elapsed / period + 1) * period;
}

}  // namespace zurera::platform::core
