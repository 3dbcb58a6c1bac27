#pragma once
// Points in time as RFC 3339 text.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace zurera::platform::json {

// A UTC instant: seconds since 1970-01-01T00:00:00Z plus nanoseconds (0..999999999).
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  auto operator<=>(const Timestamp&) const = default;
};

// Reads "2024-03-01T01:30:00+02:00", "...T...Z" or with a fraction of a second
// (any number of digits; beyond nanoseconds they are dropped). Also takes "t" or
// a space between date and time, and "z". Second 60 (a leap second) counts as
// the first second of the next minute. The error names what is wrong, e.g.
// "input contains invalid characters" or "input is out of range".
Result<Timestamp> parse_rfc3339(std::string_view text);

enum class Fraction {
  automatic,  // none, or 3, 6 or 9 digits: the fewest that show the nanoseconds exactly
  micros,     // always 6 digits
};

enum class UtcSuffix {
  z,       // "...Z"
  offset,  // "...+00:00"
};

// "2024-01-01T00:00:00Z", "2024-01-01T00:00:00.250+00:00", "2026-03-01T09:30:00.250000Z"
std::string format_rfc3339(Timestamp time, Fraction fraction = Fraction::automatic,
                           UtcSuffix suffix = UtcSuffix::z);

}  // namespace zurera::platform::json
