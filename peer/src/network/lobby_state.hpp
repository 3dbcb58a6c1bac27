#pragma once
// What the lobby sessions of all joined clusters have learnt, and what the
// client status shows of them: the registered name, the advertised local
// catalogue and one status record per configured cluster. (Their offers and
// model starts go to the offer board.) One record per peer core, shared
// by every session. Its data is reached only through with(), which holds its
// own lock for a copy or a change, never across a suspension point.
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm_registry/llm_registry.hpp"
#include "network/status_views.hpp"
#include "p2p_protocol/gpu_records.hpp"
#include "p2p_protocol/peer_info.hpp"

namespace zurera {

// What the client status takes from the lobby sessions, copied out at once.
struct LobbyStatusRecord {
  std::optional<GpuHostStatus> gpu_host;
  std::vector<nlohmann::json> local_models;
  std::vector<ModelCollision> local_model_collisions;
  std::vector<ClusterStatusView> cluster_statuses;
};

class LobbyState {
 public:
  struct Data {
    std::string own_peer_id;
    std::string registered_name;
    std::optional<PeerInfo> peer_info;
    std::optional<GpuHostStatus> gpu_host;
    std::vector<nlohmann::json> local_models;
    std::vector<std::string> local_model_names;
    std::vector<ModelCollision> local_model_collisions;
    // What was last advertised by any session: the maintenance or no-server
    // marker, or the fingerprint of an advertised list.
    std::optional<std::string> advertisement_fingerprint;
    std::vector<ClusterStatusView> cluster_statuses;
  };

  // Runs fn(Data&) under the lock and returns its result. fn copies in or
  // out; it must not wait, suspend, take another lock or call with() again.
  template <typename F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(data_);
  }

  // The copy the client status reads.
  LobbyStatusRecord status_record();

 private:
  std::mutex mutex_;
  Data data_;
};

inline constexpr std::string_view kMaintenanceFingerprint = "__maintenance__";
inline constexpr std::string_view kNoLlmFingerprint = "__no_llm__";

}  // namespace zurera
