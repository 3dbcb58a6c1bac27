// Schedule windows on the local clock. The process runs in a zone with
// daylight-saving changes (Central European rules, given as a POSIX TZ rule so
// no zone database is needed): the next change must be the real UNIX time.
#include "network/schedule_window.hpp"

#include <gtest/gtest.h>

#include "network/local_time.hpp"
#include "peer/tests/support/config_builders.hpp"
#include "peer/tests/support/local_zone.hpp"

namespace zurera {
namespace {

// The fixture is built anew for each test, so a zone chosen through use_zone lasts no longer than
// the test that chose it. The plain TEST cases below work on minutes of the day and need no zone.
class LocalZone : public ::testing::Test {
 protected:
  void use_zone(const char* zone) { zone_.use(zone); }

 private:
  test::ScopedZone zone_{test::kCentralEurope};
};

using test::utc;

// Minutes since midnight, the unit of a window's start and end: hm(17, 0) is 1020.
std::uint32_t hm(int hour, int minute) {
  return static_cast<std::uint32_t>(hour * 60 + minute);
}

ScheduleWindow window(std::uint32_t start, std::uint32_t end) {
  return {true, start, end};
}

// Hour and minute need no padding and may each carry one plus sign, so "+9:+5" gives 9 * 60 + 5 =
// 545. Outer white space is dropped, the no-break and ideographic spaces included, but a space
// next to the colon makes the text invalid. An hour too big for 32 bits must be refused, not
// wrapped into range.
TEST(ScheduleTime, Parse) {
  struct Case {
    const char* text;
    // An empty optional ({} in the table) means unreadable text; it must stay distinct from
    // midnight, which is a valid 0.
    std::optional<std::uint32_t> minute;
  } cases[] = {
      {"09:00", 540}, {" 9:5 ", 545},  {"+9:+5", 545},
      {"00:00", 0},   {"23:59", 1439}, {"\u00a009:30\u3000", 570},
      {"24:00", {}},  {"12:60", {}},   {"09:00:00", {}},
      {"0900", {}},   {":30", {}},     {"9:", {}},
      {"9 :30", {}},  {"-1:00", {}},   {"", {}},
      {"++9:00", {}}, {"9: 30", {}},   {"99999999999:00", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_schedule_time(c.text), c.minute) << "'" << c.text << "'";
  EXPECT_EQ(format_schedule_time(540), "09:00");
  EXPECT_EQ(format_schedule_time(545), "09:05");
  EXPECT_EQ(format_schedule_time(1439), "23:59");
}

TEST(ScheduleWindowRule, EffectiveWindow) {
  ClientConfig config;
  auto membership = test::cluster("c");
  // With nothing configured the window is off but still has hours, 09:00 (540) to 17:00 (1020).
  EXPECT_EQ(cluster_schedule_window(config, membership), (ScheduleWindow{false, 540, 1020}));

  config.default_schedule_enabled = true;
  config.default_schedule_start = "08:00";
  // Start and end fall back separately: the readable "08:00" gives 480 while this one yields the
  // built-in 1020.
  config.default_schedule_end = "bad";
  EXPECT_EQ(cluster_schedule_window(config, membership), (ScheduleWindow{true, 480, 1020}));

  membership.schedule_start = "25:00";  // set but unreadable: 09:00, not the default
  membership.schedule_end = "18:30";
  // A flag set on the membership wins over the config, even when it is false and the config says
  // true.
  membership.schedule_enabled = false;
  EXPECT_EQ(cluster_schedule_window(config, membership), (ScheduleWindow{false, 540, 1110}));

  auto swarm = test::swarm("s", "t");
  // Only the end is set here, so start and flag come from the config. An end (360) before the
  // start (480) is kept as it is and means a window over midnight.
  swarm.schedule_end = "06:00";
  EXPECT_EQ(swarm_schedule_window(config, swarm), (ScheduleWindow{true, 480, 360}));
}

// The start minute belongs to the window and the end minute does not, so 1020 itself is outside
// 540 to 1020.
TEST(ScheduleWindowRule, InsideTest) {
  EXPECT_TRUE(inside_schedule_window(540, 1020, 540));
  EXPECT_TRUE(inside_schedule_window(540, 1020, 1019));
  EXPECT_FALSE(inside_schedule_window(540, 1020, 1020));
  EXPECT_FALSE(inside_schedule_window(540, 1020, 539));
  // With the start after the end, a minute is inside when it is at or past the start or before the
  // end: 300 passes as it is below 360, 720 does neither.
  EXPECT_TRUE(inside_schedule_window(1320, 360, 1380));
  EXPECT_TRUE(inside_schedule_window(1320, 360, 300));
  EXPECT_FALSE(inside_schedule_window(1320, 360, 720));
  EXPECT_FALSE(inside_schedule_window(1320, 360, 360));
  // Equal start and end mean the whole day, not an empty window.
  EXPECT_TRUE(inside_schedule_window(480, 480, 0));
  EXPECT_TRUE(inside_schedule_window(480, 480, 1439));
}

// Expected times are written in UTC, so a wrong local offset shows up as a difference in seconds.
// For example, 09:00 in July is 07:00 UTC, but in January it is 08:00 UTC.
TEST_F(LocalZone, NextChangeIsTheRealUnixTime) {
  struct Case {
    const char* what;
    ScheduleWindow window;
    std::int64_t now;
    std::int64_t next;
  } cases[] = {
      // Summer (UTC+2) and winter (UTC+1) days.
      {"08:00 CEST before 09-17", window(hm(9, 0), hm(17, 0)), utc(2026, 7, 1, 6, 0), utc(2026, 7, 1, 7, 0)},
      {"12:00 CEST inside 09-17", window(hm(9, 0), hm(17, 0)), utc(2026, 7, 1, 10, 0),
       utc(2026, 7, 1, 15, 0)},
      {"18:00 CEST after 09-17", window(hm(9, 0), hm(17, 0)), utc(2026, 7, 1, 16, 0), utc(2026, 7, 2, 7, 0)},
      {"08:00 CET before 09-17", window(hm(9, 0), hm(17, 0)), utc(2026, 1, 15, 7, 0), utc(2026, 1, 15, 8, 0)},
      {"16:59:30 CET inside", window(hm(9, 0), hm(17, 0)), utc(2026, 1, 15, 15, 59) + 30,
       utc(2026, 1, 15, 16, 0)},
      {"new year", window(hm(9, 0), hm(17, 0)), utc(2026, 12, 31, 17, 0), utc(2027, 1, 1, 8, 0)},
      // Over midnight.
      {"23:00 inside 22-06", window(hm(22, 0), hm(6, 0)), utc(2026, 7, 1, 21, 0), utc(2026, 7, 2, 4, 0)},
      {"05:00 inside 22-06", window(hm(22, 0), hm(6, 0)), utc(2026, 7, 1, 3, 0), utc(2026, 7, 1, 4, 0)},
      {"12:00 outside 22-06", window(hm(22, 0), hm(6, 0)), utc(2026, 7, 1, 10, 0), utc(2026, 7, 1, 20, 0)},
      // start = end: the whole day, the next change is the end.
      {"07:00 with 08-08", window(hm(8, 0), hm(8, 0)), utc(2026, 7, 1, 5, 0), utc(2026, 7, 1, 6, 0)},
      {"08:00 with 08-08", window(hm(8, 0), hm(8, 0)), utc(2026, 7, 1, 6, 0), utc(2026, 7, 2, 6, 0)},
      {"20:00 with 08-08", window(hm(8, 0), hm(8, 0)), utc(2026, 7, 1, 18, 0), utc(2026, 7, 2, 6, 0)},
      // Across the spring change (29 March 2026, 02:00 CET -> 03:00 CEST) and the autumn one
      // (25 October 2026, 03:00 CEST -> 02:00 CET): the day has 23 or 25 hours.
      {"evening before spring", window(hm(9, 0), hm(17, 0)), utc(2026, 3, 28, 17, 0), utc(2026, 3, 29, 7, 0)},
      {"evening before autumn", window(hm(9, 0), hm(17, 0)), utc(2026, 10, 24, 16, 0),
       utc(2026, 10, 25, 8, 0)},
      // A boundary the spring change skips: the change comes when the clock jumps past it.
      {"02:30 skipped", window(hm(2, 30), hm(6, 0)), utc(2026, 3, 29, 0, 0), utc(2026, 3, 29, 1, 0)},
      // A boundary the autumn change shows twice: the next showing after now.
      {"02:30 first showing", window(hm(22, 0), hm(2, 30)), utc(2026, 10, 25, 0, 10),
       utc(2026, 10, 25, 0, 30)},
      {"02:30 second showing", window(hm(22, 0), hm(2, 30)), utc(2026, 10, 25, 1, 10),
       utc(2026, 10, 25, 1, 30)},
  };
  for (const auto& c : cases) {
    auto next = next_schedule_change(c.window, c.now);
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(next) << c.what;
    EXPECT_EQ(*next, c.next) << c.what << ": off by " << (*next - c.next) << " s";
    // The change must lie strictly after now. With 08-08 asked at exactly 08:00, the answer is
    // 08:00 on the next day.
    EXPECT_GT(*next, c.now) << c.what;
  }
  // A window that is off has no next change at all.
  EXPECT_EQ(next_schedule_change(ScheduleWindow{false, 540, 1020}, utc(2026, 7, 1, 6, 0)), std::nullopt);
}

TEST_F(LocalZone, ZoneWithAQuarterHourOffset) {
  // POSIX TZ offsets count west of Greenwich as positive, so -5:45 is UTC+5:45. Midnight UTC is
  // then 05:45 local time, and 09:00 local time is 03:15 UTC.
  use_zone("NPT-5:45");
  EXPECT_EQ(next_schedule_change(window(hm(9, 0), hm(17, 0)), utc(2026, 7, 1, 0, 0)), utc(2026, 7, 1, 3, 15));
  EXPECT_EQ(local_minute(utc(2026, 7, 1, 3, 15)).minute_of_day, hm(9, 0));
}

TEST_F(LocalZone, StatusShowsTheWindowOnlyWhenEnabled) {
  std::int64_t noon = utc(2026, 7, 1, 10, 0);  // 12:00 CEST
  ClientConfig config;
  auto membership = test::swarm("s", "t");
  membership.schedule_start = "9:5";
  // While the schedule is off, the next change and both texts stay empty although a start is set,
  // and the last flag is true.
  EXPECT_EQ(swarm_schedule_status(config, membership, noon),
            (ScheduleStatus{std::nullopt, std::nullopt, std::nullopt, false, true}));
  membership.schedule_enabled = true;
  // The texts are the effective window in normal form, so "9:5" reads "09:05" and the missing end
  // reads "17:00".
  EXPECT_EQ(swarm_schedule_status(config, membership, noon),
            (ScheduleStatus{utc(2026, 7, 1, 15, 0), "09:05", "17:00", true, true}));
  auto cluster = test::cluster("c");
  cluster.schedule_enabled = true;
  cluster.schedule_start = "13:00";
  cluster.schedule_end = "x";
  // The unreadable end falls back to 17:00. Noon is before 13:00, so the last flag is false and
  // the next change is the start, 11:00 UTC.
  EXPECT_EQ(cluster_schedule_status(config, cluster, noon),
            (ScheduleStatus{utc(2026, 7, 1, 11, 0), "13:00", "17:00", true, false}));
}

// A transition is reported only when the current state disagrees with the window; it carries the
// index passed in and the state wanted. At 08:00 a connected cluster is outside 09:00 to 17:00 and
// must go off, while at 10:00 there is nothing to do.
TEST(ScheduleWindowRule, Transitions) {
  ClientConfig config;
  auto membership = test::cluster("c");
  membership.schedule_enabled = true;
  EXPECT_EQ(cluster_schedule_transition(config, 3, membership, hm(8, 0)), (ScheduleTransition{3, false}));
  EXPECT_EQ(cluster_schedule_transition(config, 3, membership, hm(10, 0)), std::nullopt);
  membership.connected = false;
  EXPECT_EQ(cluster_schedule_transition(config, 0, membership, hm(10, 0)), (ScheduleTransition{0, true}));
  EXPECT_EQ(cluster_schedule_transition(config, 0, membership, hm(20, 0)), std::nullopt);
  // Without a schedule nothing is changed at any of these minutes, even though the cluster is
  // disconnected.
  membership.schedule_enabled = false;
  for (std::uint32_t m : {0u, 600u, 1439u})
    EXPECT_EQ(cluster_schedule_transition(config, 0, membership, m), std::nullopt);

  auto swarm = test::swarm("s", "t");
  config.default_schedule_enabled = true;
  swarm.accepting_jobs = false;  // plays no part
  // Minute 1020 is the exclusive end, so the swarm has to go off exactly at 17:00.
  EXPECT_EQ(swarm_schedule_transition(config, 1, swarm, hm(17, 0)), (ScheduleTransition{1, false}));
}

}  // namespace
}  // namespace zurera
