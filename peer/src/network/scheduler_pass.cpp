/*
 * Brings the `connected` flags of scheduled memberships in line with their windows for one local
 * minute. The changes are made and saved inside one update of the shared configuration, and the
 * managers are notified only after that update has returned with a successful save.
 */
#include "network/scheduler_pass.hpp"

#include <vector>

#include "config/client_config_file.hpp"
#include "network/local_time.hpp"
#include "network/schedule_window.hpp"
#include "platform/core/console.hpp"

namespace zurera {

namespace {

template <class Membership, class Transition>
bool apply(const ClientConfig& config, std::vector<Membership>& memberships, std::uint32_t minute_of_day,
           Transition transition) {
  std::vector<ScheduleTransition> changes;
  for (std::size_t i = 0; i < memberships.size(); ++i) {
    if (auto change = transition(config, i, memberships[i], minute_of_day)) changes.push_back(*change);
  }
  // Positions index the same vector the loop above walked, so it must not be resized or reordered
  // in between.
  for (const auto& change : changes) memberships[change.position].connected = change.desired;
  return !changes.empty();
}

}  // namespace

bool apply_schedule_transitions(ClientConfig& config, std::uint32_t minute_of_day) {
  // Both lists are processed before the results are combined; a direct `||` of the two calls would
  // skip the swarms whenever a cluster changed.
  bool clusters = apply(config, config.clusters, minute_of_day, cluster_schedule_transition);
  bool swarms = apply(config, config.swarms, minute_of_day, swarm_schedule_transition);
  return clusters || swarms;
}

SchedulerPassOutcome run_scheduler_pass(SharedClientConfig& shared, const ManagerResync& resync,
                                        std::int64_t now) {
  const std::uint32_t minute = local_minute(now).minute_of_day;
  const auto outcome = shared.update([&](ClientConfig& config) {
    // With no transition the pass ends here, without writing the configuration file or waking the
    // managers.
    if (!apply_schedule_transitions(config, minute)) return SchedulerPassOutcome::unchanged;
    if (auto saved = save_client_config(config); !saved) {
      platform::core::console::err("network scheduler: failed to save config: " + saved.error());
      return SchedulerPassOutcome::save_failed;
    }
    return SchedulerPassOutcome::saved;
  });
  if (outcome == SchedulerPassOutcome::saved) notify_managers(resync);
  return outcome;
}

}  // namespace zurera
