#include "network/local_time.hpp"

#include <chrono>
#include <ctime>
#include <optional>

namespace zurera {

namespace {

LocalMinute from_tm(const std::tm& tm) {
  return {{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)},
          static_cast<std::uint32_t>(tm.tm_hour * 60 + tm.tm_min)};
}

std::optional<std::int64_t> make_local(LocalDate date, std::uint32_t minute_of_day, int is_dst) {
  std::tm tm{};
  tm.tm_year = date.year - 1900;
  tm.tm_mon = static_cast<int>(date.month) - 1;
  tm.tm_mday = static_cast<int>(date.day);
  tm.tm_hour = static_cast<int>(minute_of_day / 60);
  tm.tm_min = static_cast<int>(minute_of_day % 60);
  tm.tm_isdst = is_dst;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// The zone's offset-free reading of the date and minute: right only in UTC, used
// when the C library cannot place the time at all.
std::int64_t naive_unix_time(LocalDate date, std::uint32_t minute_of_day) {
  using namespace std::chrono;
  auto day = sys_days{year{date.year} / month{date.month} / std::chrono::day{date.day}};
  return duration_cast<seconds>(day.time_since_epoch()).count() + std::int64_t{minute_of_day} * 60;
}

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

LocalMinute local_minute(std::int64_t unix_time) {
  std::time_t t = static_cast<std::time_t>(unix_time);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) gmtime_r(&t, &tm);
  return from_tm(tm);
}

LocalDate next_day(LocalDate date) {
  using namespace std::chrono;
  year_month_day next{sys_days{year{date.year} / month{date.month} / day{date.day}} + days{1}};
  return {static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
          static_cast<unsigned>(next.day())};
}

std::int64_t unix_time_of_local(LocalDate date, std::uint32_t minute_of_day, std::int64_t after) {
  const LocalMinute target{date, minute_of_day};
  std::optional<std::int64_t> best;
  std::optional<std::int64_t> any;
  // Read as standard time and as daylight time: each reading that shows the
  // target on the clock is a real instant (two of them in the repeated hour).
  for (int is_dst : {0, 1}) {
    auto t = make_local(date, minute_of_day, is_dst);
    if (!t || local_minute(*t) != target) continue;
    if (!any || *t < *any) any = t;
    if (*t > after && (!best || *t < *best)) best = t;
  }
  if (best) return *best;
  if (any) return *any;

  // The clock skips the target: find the first second whose reading is at or
  // past it, within half a day of the C library's estimate.
  auto estimate = make_local(date, minute_of_day, -1);
  if (!estimate) return naive_unix_time(date, minute_of_day);
  std::int64_t lo = *estimate - 12 * 3600;
  std::int64_t hi = *estimate + 12 * 3600;
  if (local_minute(lo) >= target || local_minute(hi) < target) return *estimate;
  while (hi - lo > 1) {
    std::int64_t mid = lo + (hi - lo) / 2;
    (local_minute(mid) >= target ? hi : lo) = mid;
  }
  return hi;
}

}  // namespace zurera
