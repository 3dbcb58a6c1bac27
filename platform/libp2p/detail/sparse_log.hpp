#pragma once
// Lines about what remote peers can make happen at will (a set-up that gives
// its place away, an address that stalls its set-ups): the first goes out at
// once, then at most one each `interval`, and each says how many happened
// since the one before, so that a flood of them costs a few lines a minute.
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

namespace zurera::platform::libp2p::detail {

class SparseLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SparseLog(Clock::duration interval) : interval_(interval) {}

  // Counts one at `now`. When a line is due: how many there were since the
  // last line, this one included; otherwise nothing.
  std::optional<std::size_t> note(Clock::time_point now) {
    ++since_line_;
    if (last_line_ && now - *last_line_ < interval_) return std::nullopt;
    last_line_ = now;
    return std::exchange(since_line_, 0);
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_line_;
  std::size_t since_line_ = 0;
};

}  // namespace zurera::platform::libp2p::detail
