#pragma once
// The status record of each joined cluster and swarm, as the status and list
// routes show them. `network_models` shares the list that the network's peers
// last advertised (null: none).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network/catalog_merge.hpp"
#include "network/schedule_window.hpp"

namespace zurera {

struct ClusterStatusView {
  std::string cluster_id;
  std::optional<std::string> name;
  std::optional<std::string> visibility;
  bool lobby_connected = false;
  std::uint64_t outbound_peers = 0;
  std::uint64_t inbound_peers = 0;
  bool accepting_jobs = true;
  bool connected = true;
  SharedModelList network_models;
  ScheduleStatus schedule;
  bool thermal_paused = false;
  std::optional<std::string> last_error;
};

struct SwarmStatusView {
  std::string swarm_id;
  std::optional<std::string> name;
  bool p2p_connected = false;
  std::uint64_t outbound_peers = 0;
  std::uint64_t inbound_peers = 0;
  bool accepting_jobs = true;
  bool connected = true;
  SharedModelList network_models;
  ScheduleStatus schedule;
  bool thermal_paused = false;
};

// Step after a catalog rebuild: each record's network_models becomes the list
// stored under its id in the rebuild's maps, or none.
void apply_network_models(std::vector<ClusterStatusView>& clusters, std::vector<SwarmStatusView>& swarms,
                          const CatalogSnapshot& snapshot);

}  // namespace zurera
