#pragma once
// What the lobby sessions of all joined clusters have learnt, and what the
// client status shows of them: the registered name, the advertised local
// catalogue, the model starts asked for, the offers that wait for the user and
// one status record per configured cluster. One record per peer core, shared
// by every session. Its lock is its own: callers go through with(), which
// holds it only for a copy or a change, never across a suspension point.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm_registry/llm_registry.hpp"
#include "network/status_views.hpp"
#include "p2p_protocol/gpu_records.hpp"
#include "p2p_protocol/peer_info.hpp"

namespace zurera {

// A connection offer of another peer, waiting for the user's answer.
struct IncomingConnectionOffer {
  std::string req_id;
  std::string model;
  std::string requested_by;
  std::string cluster_id;
  std::uint64_t received_at_unix = 0;
  bool operator==(const IncomingConnectionOffer&) const = default;
};

// A model-start offer of another peer, waiting for the user's answer.
struct IncomingModelOffer {
  std::string req_id;
  std::string model;
  std::optional<std::string> cluster_id;
  std::optional<std::string> swarm_id;
  std::string requested_by;
  std::uint64_t estimated_vram_mb = 0;
  std::optional<std::uint64_t> disk_size_mb;
  std::uint64_t received_at_unix = 0;
  bool run_on_requester = false;
  bool operator==(const IncomingModelOffer&) const = default;
};

// A model start this peer asked for, with the lobby's last word on it.
struct ModelStartRequest {
  std::string req_id;
  std::string model;
  std::optional<std::string> cluster_id;
  std::optional<std::string> swarm_id;
  std::string status;
  std::optional<std::uint8_t> progress_pct;
  std::optional<std::string> provider_peer;
  std::optional<std::string> message;
  std::uint64_t updated_at_unix = 0;
  std::optional<std::vector<std::string>> peers;
  bool operator==(const ModelStartRequest&) const = default;
};

// JSON objects keyed by the field names; absent optionals are null.
nlohmann::ordered_json to_json_value(const IncomingConnectionOffer& offer);
nlohmann::ordered_json to_json_value(const IncomingModelOffer& offer);
nlohmann::ordered_json to_json_value(const ModelStartRequest& request);

// What the client status takes from the lobby sessions, copied out at once.
struct LobbyStatusRecord {
  std::optional<GpuHostStatus> gpu_host;
  std::vector<nlohmann::json> local_models;
  std::vector<ModelCollision> local_model_collisions;
  std::vector<ModelStartRequest> model_start_requests;
  std::vector<IncomingModelOffer> incoming_model_offers;
  std::vector<IncomingConnectionOffer> incoming_connection_offers;
  std::vector<ClusterStatusView> cluster_statuses;
};

class LobbyState {
 public:
  // Runs fn(LobbyState&) under the lock and returns its result. fn copies in
  // or out; it must not wait, suspend, take another lock or call with() again.
  template <typename F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(*this);
  }

  // The copy the client status reads.
  LobbyStatusRecord status_record();

  // Adds an offer, replacing any with the same req_id (the later one wins).
  void put_connection_offer(IncomingConnectionOffer offer);
  void put_model_offer(IncomingModelOffer offer);
  void put_model_start_request(ModelStartRequest request);

  // The members. Touch them directly only while nothing else holds this
  // record (the start-up, a test's set-up); everyone else goes through with().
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
  std::vector<ModelStartRequest> model_start_requests;
  std::vector<IncomingModelOffer> incoming_model_offers;
  std::vector<IncomingConnectionOffer> incoming_connection_offers;
  std::vector<ClusterStatusView> cluster_statuses;

 private:
  std::mutex mutex_;
};

inline constexpr std::string_view kMaintenanceFingerprint = "__maintenance__";
inline constexpr std::string_view kNoLlmFingerprint = "__no_llm__";

}  // namespace zurera
