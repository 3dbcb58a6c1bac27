// RFC 3339 reading (offsets, fractions, relaxed separators) and writing.
#include "platform/json/timestamp.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.hpp"

namespace json = zurera::platform::json;

namespace {

// Checks RFC 3339 parsing and formatting against tables of text and expected values. A timestamp
// is held as seconds since 1970 plus nanoseconds, and parsing folds any UTC offset into the
// seconds. Refused input yields an error whose text must match exactly. The last test formats such
// values and reads written JSON back into an equal timestamp.
TEST(Timestamp, ReadsOffsetsIntoUtc) {
  const struct {
    std::string text;
    std::int64_t seconds;
    std::uint32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-01-01T00:00:00Z", 1704067200, 0},
      {"2024-01-01t00:00:00z", 1704067200, 0},
      {"2024-01-01 00:00:00+00:00", 1704067200, 0},
      {"2024-01-01T02:00:00+02:00", 1704067200, 0},
      {"2023-12-31T19:30:00-04:30", 1704067200, 0},
      {"2024-03-01T01:30:00+02:00", 1709249400, 0},  // 2024-02-29T23:30:00Z
      {"2024-01-01T00:00:00.5Z", 1704067200, 500000000},
      {"2024-01-01T00:00:00.123456789123Z", 1704067200, 123456789},
      {"1969-12-31T23:59:59.25Z", -1, 250000000},
      {"2016-12-31T23:59:60Z", 1483228800, 0},
  };
  for (const auto& c : cases) {
    const auto time = json::parse_rfc3339(c.text);
    ASSERT_TRUE(time) << c.text << ": " << time.error();
    // Nanoseconds count forward from the whole second, so times before 1970 round down:
    // 23:59:59.25 lies 0.75 s before the epoch and reads as -1 s plus 250000000 ns.
    EXPECT_EQ(time->seconds, c.seconds) << c.text;
    EXPECT_EQ(time->nanos, c.nanos) << c.text;
  }
}

// Wrong shape and wrong value get different reasons: +0200 lacks its colon and counts as an
// invalid character, while month 13 is well formed but out of range.
TEST(Timestamp, RefusalsNameTheFault) {
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "premature end of input"},
      {"2024-01-01", "premature end of input"},
      {"2024-01-01T00:00:00", "premature end of input"},
      {"2024-01-01X00:00:00Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00.Z", "input contains invalid characters"},
      {"2024-1-01T00:00:00Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00Zx", "trailing input"},
      {"2024-01-01T00:00:00+0200", "input contains invalid characters"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-01-01T24:00:00Z", "input is out of range"},
      {"2024-01-01T00:00:00+24:00", "input is out of range"},
  };
  for (const auto& c : cases) {
    const auto time = json::parse_rfc3339(c.text);
    ASSERT_FALSE(time) << c.text;
    EXPECT_EQ(time.error(), c.reason) << c.text;
  }
  // 2024 is a leap year, so this shows that refusing 2023-02-29 depends on the year.
  EXPECT_TRUE(json::parse_rfc3339("2024-02-29T00:00:00Z"));
}

TEST(Timestamp, WritesUtcInTheRequestedForm) {
  const json::Timestamp whole{1704067200, 0};
  const json::Timestamp quarter{1772357400, 250000000};
  EXPECT_EQ(json::format_rfc3339(whole), "2024-01-01T00:00:00Z");
  EXPECT_EQ(json::format_rfc3339(whole, json::Fraction::automatic, json::UtcSuffix::offset),
            "2024-01-01T00:00:00+00:00");
  // The automatic form picks three, six or nine digits, whichever is shortest without loss:
  // 250000000 ns gives .250, 1000 ns gives .000001 and 7 ns gives .000000007.
  EXPECT_EQ(json::format_rfc3339(quarter), "2026-03-01T09:30:00.250Z");
  EXPECT_EQ(json::format_rfc3339(quarter, json::Fraction::micros), "2026-03-01T09:30:00.250000Z");
  EXPECT_EQ(json::format_rfc3339({1704067200, 1000}, json::Fraction::automatic, json::UtcSuffix::offset),
            "2024-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(json::format_rfc3339({1704067200, 7}), "2024-01-01T00:00:00.000000007Z");
  EXPECT_EQ(json::format_rfc3339({-1, 0}), "1969-12-31T23:59:59Z");
  EXPECT_EQ(json::write(quarter), "\"2026-03-01T09:30:00.250Z\"");
  EXPECT_EQ(json::read<json::Timestamp>(json::write(quarter)).value(), quarter);
}

}  // namespace
