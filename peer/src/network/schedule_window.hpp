#pragma once
// Daily connection windows of swarm and cluster memberships, read on the local
// clock: the effective window, the time parser, the in-window test, the next
// boundary and the status the membership records show.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/client_config.hpp"

namespace zurera {

inline constexpr std::uint32_t kDefaultScheduleStart = 540;  // 09:00
inline constexpr std::uint32_t kDefaultScheduleEnd = 1020;   // 17:00

struct ScheduleWindow {
  bool enabled = false;
  std::uint32_t start_minute = kDefaultScheduleStart;
  std::uint32_t end_minute = kDefaultScheduleEnd;

  bool operator==(const ScheduleWindow&) const = default;
};

struct ScheduleStatus {
  std::optional<std::int64_t> next_transition_at;  // UNIX seconds
  std::optional<std::string> start;                // HH:MM, only when enabled
  std::optional<std::string> end;
  bool enabled = false;
  bool inside_window = false;

  bool operator==(const ScheduleStatus&) const = default;
};

// The membership's change of `connected` that its window asks for.
struct ScheduleTransition {
  std::size_t position = 0;  // in the configuration's cluster or swarm list
  bool desired = false;

  bool operator==(const ScheduleTransition&) const = default;
};

// "H:M" with optional white space around it and an optional "+" on each part;
// hour 0..23, minute 0..59. Gives hour * 60 + minute.
std::optional<std::uint32_t> parse_schedule_time(std::string_view text);

// Minutes as "HH:MM".
std::string format_schedule_time(std::uint32_t minute_of_day);

// The membership's own settings, else the configuration's defaults, else off,
// 09:00 to 17:00. A set but unreadable time falls back to 09:00 or 17:00.
ScheduleWindow swarm_schedule_window(const ClientConfig& config, const SwarmMembership& membership);
ScheduleWindow cluster_schedule_window(const ClientConfig& config, const ClusterMembership& membership);

// start = end is the whole day; start > end runs over midnight.
bool inside_schedule_window(std::uint32_t start_minute, std::uint32_t end_minute,
                            std::uint32_t minute_of_day);

// The UNIX time of the window's next boundary after `now` (the end while
// inside the window or when start = end, else the start), on the local clock
// with the zone's offset and daylight-saving changes. None when not enabled.
std::optional<std::int64_t> next_schedule_change(const ScheduleWindow& window, std::int64_t now);

ScheduleStatus schedule_status(const ScheduleWindow& window, std::int64_t now);
ScheduleStatus swarm_schedule_status(const ClientConfig& config, const SwarmMembership& membership,
                                     std::int64_t now);
ScheduleStatus cluster_schedule_status(const ClientConfig& config, const ClusterMembership& membership,
                                       std::int64_t now);

// With the schedule on: (position, inside the window at `minute_of_day`) when
// that differs from `connected` (unset counts as true); else none.
std::optional<ScheduleTransition> cluster_schedule_transition(const ClientConfig& config,
                                                              std::size_t position,
                                                              const ClusterMembership& membership,
                                                              std::uint32_t minute_of_day);
std::optional<ScheduleTransition> swarm_schedule_transition(const ClientConfig& config, std::size_t position,
                                                            const SwarmMembership& membership,
                                                            std::uint32_t minute_of_day);

}  // namespace zurera
