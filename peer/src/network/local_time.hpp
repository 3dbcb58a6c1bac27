#pragma once
// The machine's local wall clock (the operating system's zone, TZ included) as
// the schedule windows read it, and the way back from a local date and minute
// to a UNIX time.
#include <cstdint>
#include <functional>

namespace zurera {

// Seconds since 1970-01-01T00:00:00Z.
using UnixClock = std::function<std::int64_t()>;
std::int64_t unix_now();

struct LocalDate {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31

  auto operator<=>(const LocalDate&) const = default;
};

struct LocalMinute {
  LocalDate date;
  std::uint32_t minute_of_day = 0;  // hour * 60 + minute, seconds ignored

  auto operator<=>(const LocalMinute&) const = default;
};

LocalMinute local_minute(std::int64_t unix_time);

LocalDate next_day(LocalDate date);

// The first instant after `after` at which the local clock on `date` reads
// `minute_of_day`:00. Where the clock skips that minute (the spring change) it
// is the instant the clock jumps past it; where the clock shows it twice (the
// autumn change) it is the earlier showing that still lies after `after`.
std::int64_t unix_time_of_local(LocalDate date, std::uint32_t minute_of_day, std::int64_t after);

}  // namespace zurera
