/*
 * Turns a membership's schedule settings into a window of local minutes of the day, and answers
 * from that window whether a moment lies inside it and when it next changes. Settings are resolved
 * first, by one template shared by swarms and clusters; the status and transition functions then
 * work on the resolved window alone. Both rely on the same inside test, so the state shown and the
 * change asked for agree for the same minute and settings. Nothing is stored between calls: time
 * comes in as a UNIX time or a minute of the day.
 */
#include "network/schedule_window.hpp"

#include "network/local_time.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace {

// Works for both membership types because they name their schedule fields alike. Each of the three
// settings falls back by itself, so a membership with its own start but no end is paired with the
// configuration's default end.
template <class Membership>
ScheduleWindow effective_window(const ClientConfig& config, const Membership& membership) {
  ScheduleWindow window;
  window.enabled = membership.schedule_enabled.value_or(config.default_schedule_enabled.value_or(false));
  // The choice goes by presence, not by readability: a membership start of "25:00" still hides the
  // configuration's default, fails to parse below and ends as 09:00.
  const std::optional<std::string>& start =
      membership.schedule_start ? membership.schedule_start : config.default_schedule_start;
  const std::optional<std::string>& end =
      membership.schedule_end ? membership.schedule_end : config.default_schedule_end;
  // With no text from either source the parse is skipped and the window keeps its initial 540 or
  // 1020.
  if (start) window.start_minute = parse_schedule_time(*start).value_or(kDefaultScheduleStart);
  if (end) window.end_minute = parse_schedule_time(*end).value_or(kDefaultScheduleEnd);
  return window;
}

template <class Membership>
std::optional<ScheduleTransition> transition(const ClientConfig& config, std::size_t position,
                                             const Membership& membership, std::uint32_t minute_of_day) {
  ScheduleWindow window = effective_window(config, membership);
  if (!window.enabled) return std::nullopt;
  bool desired = inside_schedule_window(window.start_minute, window.end_minute, minute_of_day);
  // An unset `connected` counts as true, so a membership that was never switched gets no
  // transition while inside its window, and a change to false once outside it.
  if (desired == membership.connected.value_or(true)) return std::nullopt;
  return ScheduleTransition{position, desired};
}

}  // namespace

std::optional<std::uint32_t> parse_schedule_time(std::string_view text) {
  text = platform::core::trim_unicode(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hour = platform::core::parse_unsigned<std::uint32_t>(text.substr(0, colon));
  auto minute = platform::core::parse_unsigned<std::uint32_t>(text.substr(colon + 1));
  // The range check keeps results within 0 to 1439, so "24:00" is refused and midnight has to be
  // written as hour 0.
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return *hour * 60 + *minute;
}

std::string format_schedule_time(std::uint32_t minute_of_day) {
  std::uint32_t hour = minute_of_day / 60, minute = minute_of_day % 60;
  // Builds exactly five characters, padding with zeros: 545 gives hour 9 and minute 5, hence
  // "09:05". The `% 10` on the hour's tens keeps that character a digit even for minutes beyond
  // one day.
  return {static_cast<char>('0' + hour / 10 % 10), static_cast<char>('0' + hour % 10), ':',
          static_cast<char>('0' + minute / 10), static_cast<char>('0' + minute % 10)};
}

ScheduleWindow swarm_schedule_window(const ClientConfig& config, const SwarmMembership& membership) {
  return effective_window(config, membership);
}

ScheduleWindow cluster_schedule_window(const ClientConfig& config, const ClusterMembership& membership) {
  return effective_window(config, membership);
}

bool inside_schedule_window(std::uint32_t start_minute, std::uint32_t end_minute,
                            std::uint32_t minute_of_day) {
  if (start_minute == end_minute) return true;
  // The start belongs to the window and the end does not: with 540 to 1020, minute 1019 is inside
  // and 1020 is outside.
  if (start_minute < end_minute) return start_minute <= minute_of_day && minute_of_day < end_minute;
  // Over midnight the window is two pieces of the day, so either test is enough. With 1320 to 360,
  // minute 1380 passes the first, 300 passes the second, and 720 fails both.
  return minute_of_day >= start_minute || minute_of_day < end_minute;
}

std::optional<std::int64_t> next_schedule_change(const ScheduleWindow& window, std::int64_t now) {
  if (!window.enabled) return std::nullopt;
  LocalMinute current = local_minute(now);
  std::uint32_t m = current.minute_of_day;
  bool to_end = window.start_minute == window.end_minute ||
                inside_schedule_window(window.start_minute, window.end_minute, m);
  std::uint32_t target = to_end ? window.end_minute : window.start_minute;
  // A target later than the current minute falls today, otherwise tomorrow. With 1320 to 360, at
  // minute 1380 the end is tomorrow's 06:00, while at minute 300 it is today's. Target and minute
  // are equal only when start = end, and then the next boundary is a day ahead rather than now.
  LocalDate day = target > m ? current.date : next_day(current.date);
  return unix_time_of_local(day, target, now);
}

ScheduleStatus schedule_status(const ScheduleWindow& window, std::int64_t now) {
  ScheduleStatus status;
  status.enabled = window.enabled;
  if (window.enabled) {
    status.start = format_schedule_time(window.start_minute);
    status.end = format_schedule_time(window.end_minute);
  }
  status.next_transition_at = next_schedule_change(window, now);
  // Filled in for a disabled window too, from its start and end minutes, so a reader must check
  // `enabled` before giving `inside_window` a meaning.
  status.inside_window =
      inside_schedule_window(window.start_minute, window.end_minute, local_minute(now).minute_of_day);
  return status;
}

ScheduleStatus swarm_schedule_status(const ClientConfig& config, const SwarmMembership& membership,
                                     std::int64_t now) {
  return schedule_status(swarm_schedule_window(config, membership), now);
}

ScheduleStatus cluster_schedule_status(const ClientConfig& config, const ClusterMembership& membership,
                                       std::int64_t now) {
  return schedule_status(cluster_schedule_window(config, membership), now);
}

std::optional<ScheduleTransition> cluster_schedule_transition(const ClientConfig& config,
                                                              std::size_t position,
                                                              const ClusterMembership& membership,
                                                              std::uint32_t minute_of_day) {
  return transition(config, position, membership, minute_of_day);
}

std::optional<ScheduleTransition> swarm_schedule_transition(const ClientConfig& config, std::size_t position,
                                                            const SwarmMembership& membership,
                                                            std::uint32_t minute_of_day) {
  return transition(config, position, membership, minute_of_day);
}

}  // namespace zurera
