/*
 * Builds status records in the order of the configured memberships. The two runtime builders join
 * each membership with the connection table and the session states, while the third reuses records
 * already built and makes fresh ones for swarms that have none. Model lists stay null in newly
 * built records, since they are filled in by a separate step.
 */
#include "network/view_builders.hpp"

#include <algorithm>

namespace zurera {

namespace {

struct PeerCounts {
  std::uint64_t outbound = 0;
  std::uint64_t inbound = 0;
};

// The member pointer chooses which network id of a record is compared, so one loop serves swarms
// and clusters. It walks the whole table on each call, which makes a runtime build cost
// memberships times connections.
template <class Member>
PeerCounts count_connections(const ConnectionTable& connections, Member network, const std::string& id) {
  PeerCounts counts;
  for (const auto& [key, record] : connections) {
    const std::optional<std::string>& network_id = record.*network;
    // A connection may carry no id of the wanted kind; it is skipped before the optional is read.
    if (!network_id || *network_id != id) continue;
    // The conditional yields the counter itself, so the increment lands in `counts`. Any direction
    // other than outbound is counted as inbound.
    ++(record.direction == ConnectionDirection::outbound ? counts.outbound : counts.inbound);
  }
  return counts;
}

// An id with no entry reads as not connected, the same as a stored false.
bool state_of(const SessionStates& states, const std::string& id) {
  auto it = states.find(id);
  return it != states.end() && it->second;
}

// Sets only what follows from the configuration and the time. Peer counts stay 0 and the connected
// and thermal flags stay false, which is the right picture of a swarm whose node is not running.
SwarmStatusView fresh_swarm_view(const SwarmMembership& membership, const ClientConfig& config,
                                 std::int64_t now) {
  SwarmStatusView view;
  view.swarm_id = membership.swarm_id;
  view.name = membership.name;
  view.accepting_jobs = membership.accepting_jobs.value_or(true);
  view.connected = membership.connected.value_or(true);
  view.schedule = swarm_schedule_status(config, membership, now);
  return view;
}

}  // namespace

std::vector<SwarmStatusView> build_swarm_runtime_views(const std::vector<SwarmMembership>& memberships,
                                                       const ConnectionTable& connections,
                                                       const SessionStates& node_states, bool thermal_active,
                                                       const ClientConfig& config, std::int64_t now) {
  std::vector<SwarmStatusView> views;
  views.reserve(memberships.size());
  for (const auto& membership : memberships) {
    SwarmStatusView view = fresh_swarm_view(membership, config, now);
    auto counts = count_connections(connections, &ConnectionRecord::swarm_id, membership.swarm_id);
    view.outbound_peers = counts.outbound;
    view.inbound_peers = counts.inbound;
    view.p2p_connected = state_of(node_states, membership.swarm_id);
    // The pause needs an explicit false: with the guard active, a membership whose
    // `accepting_jobs` is unset counts as accepting and is not shown as paused.
    view.thermal_paused = thermal_paused(thermal_active, membership.accepting_jobs);
    views.push_back(std::move(view));
  }
  return views;
}

std::vector<ClusterStatusView> build_cluster_runtime_views(const std::vector<ClusterMembership>& memberships,
                                                           const ConnectionTable& connections,
                                                           const SessionStates& session_states,
                                                           const SessionErrors& session_errors,
                                                           bool thermal_active, const ClientConfig& config,
                                                           std::int64_t now) {
  std::vector<ClusterStatusView> views;
  views.reserve(memberships.size());
  for (const auto& membership : memberships) {
    ClusterStatusView view;
    view.cluster_id = membership.cluster_id;
    view.name = membership.name;
    view.visibility = membership.visibility;
    auto counts = count_connections(connections, &ConnectionRecord::cluster_id, membership.cluster_id);
    view.outbound_peers = counts.outbound;
    view.inbound_peers = counts.inbound;
    view.lobby_connected = state_of(session_states, membership.cluster_id);
    view.accepting_jobs = membership.accepting_jobs.value_or(true);
    view.connected = membership.connected.value_or(true);
    view.schedule = cluster_schedule_status(config, membership, now);
    view.thermal_paused = thermal_paused(thermal_active, membership.accepting_jobs);
    // An error is shown only while the lobby is down, so an old text kept in the map does not
    // appear beside a live session. An entry without a text leaves `last_error` empty.
    if (!view.lobby_connected) {
      if (auto it = session_errors.find(membership.cluster_id); it != session_errors.end())
        view.last_error = it->second;
    }
    views.push_back(std::move(view));
  }
  return views;
}

std::vector<SwarmStatusView> build_swarm_views(const std::vector<SwarmMembership>& memberships,
                                               const std::vector<SwarmStatusView>& current,
                                               const ClientConfig& config, std::int64_t now) {
  std::vector<SwarmStatusView> views;
  views.reserve(memberships.size());
  for (const auto& membership : memberships) {
    auto it = std::find_if(current.begin(), current.end(),
                           [&](const SwarmStatusView& view) { return view.swarm_id == membership.swarm_id; });
    // A current record is copied whole, so its name, flags and schedule are those of the time it
    // was built; `config` and `now` affect fresh records only. Current records whose swarm is no
    // longer among the memberships are left out.
    views.push_back(it != current.end() ? *it : fresh_swarm_view(membership, config, now));
  }
  return views;
}

}  // namespace zurera
