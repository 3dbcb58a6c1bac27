#pragma once
// "Now" as whole UNIX seconds of the system clock; a clock before 1970 gives 0.
#include <chrono>
#include <cstdint>

namespace zurera {

inline std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace zurera
