#pragma once
// "Now" for the store: whole UNIX seconds of the system clock, read once at the
// start of an operation; a clock before 1970 gives 0.
#include <cstdint>

#include "platform/core/unix_clock.hpp"

namespace zurera::tx_db {

inline std::uint64_t unix_now() {
  return unix_seconds_now();
}

}  // namespace zurera::tx_db
