#pragma once
// One pass of the network scheduler: every membership whose schedule is on gets
// `connected` = inside its window; a change is saved and both managers are told.
#include <cstdint>

#include "config/shared_client_config.hpp"
#include "network/manager_resync.hpp"

namespace zurera {

// Applies the transitions of every scheduled cluster, then swarm, membership
// for the local minute of the day. True when any `connected` changed.
bool apply_schedule_transitions(ClientConfig& config, std::uint32_t minute_of_day);

enum class SchedulerPassOutcome { unchanged, saved, save_failed };

// Reads the local minute of `now` before taking the write lock, applies the
// transitions and saves under the lock, and notifies the managers (cluster
// first) after releasing it. A failed save prints
// "network scheduler: failed to save config: {}" and notifies nobody.
SchedulerPassOutcome run_scheduler_pass(SharedClientConfig& shared, const ManagerResync& resync,
                                        std::int64_t now);

}  // namespace zurera
