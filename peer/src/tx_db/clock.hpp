#pragma once
// "Now" for the store: whole UNIX seconds of the system clock, read once at the
// start of an operation; a clock before 1970 gives 0.
#include <chrono>
#include <cstdint>

namespace zurera::tx_db {

inline std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

inline std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace zurera::tx_db
