/*
 * Converts between RFC 3339 text and a count of UTC seconds plus nanoseconds, using integer
 * calendar arithmetic alone. Parsing moves a scanner once from left to right over the fixed-width
 * fields; its first failure is kept and becomes the returned error. Date and clock ranges are
 * checked only after the text is used up, so a malformed text is reported ahead of an impossible
 * date. Formatting goes the other way, from seconds to a day number and then to a date, and writes
 * UTC only.
 */
#include "platform/json/timestamp.hpp"

#include <cstdio>

namespace zurera::platform::json {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so a leap day falls at the very end
  // of a year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 gives era
  // -1 and year-of-era 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2024-03-01, era is 5 and doe 8766: 730485 + 8766 - 719468 = 19783 days.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the era's last day, 146096 - 100 + 4 - 1 =
  // 145999 gives 399; without the last term it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based year: mp 10 and 11 are January and February of the next civil year.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Reads exactly `count` digits.
  bool digits(int count, unsigned& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (done()) return fail("premature end of input");
      const char c = text_[pos_];
      if (!is_digit(c)) return fail("input contains invalid characters");
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return true;
  }
  // Reads one of the characters in `choices` and returns it (0 on failure).
  char one_of(std::string_view choices) {
    if (done()) {
      fail("premature end of input");
      return 0;
    }
    const char c = text_[pos_];
    if (choices.find(c) == std::string_view::npos) {
      fail("input contains invalid characters");
      return 0;
    }
    ++pos_;
    return c;
  }
  bool next_is(char c) const { return !done() && text_[pos_] == c; }
  bool next_is_digit() const { return !done() && is_digit(text_[pos_]); }
  // Has no bounds check; call it only after next_is or next_is_digit has returned true.
  char take() { return text_[pos_++]; }
  bool done() const { return pos_ >= text_.size(); }
  bool fail(const char* reason) {
    // The first reason wins, so a later failure cannot hide where reading really stopped.
    if (error_ == nullptr) error_ = reason;
    return false;
  }
  const char* error() const { return error_; }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  std::size_t pos_ = 0;
  const char* error_ = nullptr;
};

}  // namespace

Result<Timestamp> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const bool date_time = s.digits(4, year) && s.one_of("-") && s.digits(2, month) && s.one_of("-") &&
                         s.digits(2, day) && s.one_of("Tt ") && s.digits(2, hour) && s.one_of(":") &&
                         s.digits(2, minute) && s.one_of(":") && s.digits(2, second);
  if (!date_time) return fail(s.error());
  std::uint32_t nanos = 0;
  if (s.next_is('.')) {
    s.take();
    if (!s.next_is_digit())
      return fail(s.done() ? "premature end of input" : "input contains invalid characters");
    int count = 0;
    while (s.next_is_digit()) {
      const char c = s.take();
      // Digits past the ninth are consumed but dropped, which keeps nanos below 10^9 and within 32
      // bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c - '0');
      ++count;
    }
    // Scales short fractions up: ".25" leaves nanos 25 and count 2, and seven multiplications make
    // 250000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  int offset_seconds = 0;
  const char zone = s.one_of("Zz+-");
  if (zone == 0) return fail(s.error());
  if (zone == '+' || zone == '-') {
    unsigned offset_hours = 0, offset_minutes = 0;
    if (!(s.digits(2, offset_hours) && s.one_of(":") && s.digits(2, offset_minutes))) return fail(s.error());
    if (offset_hours > 23 || offset_minutes > 59) return fail("input is out of range");
    offset_seconds = static_cast<int>(offset_hours * 3600 + offset_minutes * 60) * (zone == '-' ? -1 : 1);
  }
  if (!s.done()) return fail("trailing input");
  // The month test must stay ahead of days_in_month, which indexes its table with m - 1.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return fail("input is out of range");
  }
  const std::int64_t days = days_from_civil(year, month, day);
  Timestamp out;
  // Local time minus offset is UTC: 01:30 at +02:00 subtracts 7200 and lands on 23:30 the day
  // before. Second 60 simply carries into the next minute.
  out.seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  out.nanos = nanos;
  return out;
}

std::string format_rfc3339(Timestamp time, Fraction fraction, UtcSuffix suffix) {
  std::int64_t days = time.seconds / 86400;
  std::int64_t rest = time.seconds % 86400;
  // Before 1970 the remainder can be negative: -1 second becomes day -1 with rest 86399, or
  // 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(year),
                        month, day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                        static_cast<int>(rest % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (fraction == Fraction::micros) {
    n = std::snprintf(buf, sizeof buf, ".%06u", time.nanos / 1000);
    out.append(buf, static_cast<std::size_t>(n));
  } else if (time.nanos != 0) {
    // The coarsest unit is tried first, since a multiple of a million also divides by 1000 and
    // would otherwise get six digits.
    if (time.nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", time.nanos / 1'000'000);
    } else if (time.nanos % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", time.nanos / 1000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", time.nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += suffix == UtcSuffix::z ? "Z" : "+00:00";
  return out;
}

}  // namespace zurera::platform::json
