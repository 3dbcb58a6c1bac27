#pragma once
// Tests on the local clock: a process-wide zone for the life of the object,
// and UTC instants written as calendar values.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zurera::test {

// Central European rules (UTC+1, daylight time UTC+2 from the last Sunday of
// March to the last Sunday of October) as a POSIX TZ rule: no zone database needed.
inline constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    use(zone);
  }
  ~ScopedZone() { saved_ ? use(saved_->c_str()) : use(nullptr); }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

  void use(const char* zone) {
    if (zone)
      ::setenv("TZ", zone, 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

inline std::int64_t utc(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace zurera::test
