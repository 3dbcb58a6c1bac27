#pragma once
// What a swarm node announces of the local peer: its advertised models in the
// compact catalogue form, GPU host, location, whether it takes jobs for the
// swarm, where it is reached, how far its inference path can be trusted and
// the public half of the room's static key; and the same facts as the node's
// own catalogue entry beside the members' ones. Pure builders.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/client_config.hpp"
#include "p2p_protocol/catalog_record.hpp"
#include "swarm/peer_catalog.hpp"

namespace zurera {

// What the peer advertises now (the visibility rules already applied).
struct LocalAdvertisement {
  std::vector<nlohmann::json> models;
  std::optional<GpuHostStatus> gpu_host;
  std::optional<PeerInfo> peer_info;
};

struct CatalogFacts {
  std::string peer_id;
  LocalAdvertisement advertised;
  bool accepting_jobs = true;
  bool gpu_cc_mode = false;
  bool tee_mock = false;  // only ever set in builds that allow the mock
  bool sidecar = false;
  std::vector<std::string> listen_addrs;
  std::optional<std::string> provider_static_pk;
};

// Whether this build lets ZURERA_TEE_MOCK claim trusted execution: only
// builds made with the ZURERA_TEE_MOCK option (the CI and sanitizer
// presets), never the dev build that users run or a release build.
bool tee_mock_allowed();
// ZURERA_TEE_MOCK under the switch rule, in a build that allows it; else false.
bool tee_mock_switch();
// ZURERA_REQUIRE_TEE under the switch rule.
bool tee_required_by_env();

// The swarm's accepting_jobs (true when unset or not a member) and the room
// id whose static key is advertised (the swarm hash of its token, else the
// swarm id itself).
bool swarm_accepting_jobs(const ClientConfig& config, const std::string& swarm_id);
std::string swarm_room_id_or_id(const ClientConfig& config, const std::string& swarm_id);

// The announced record: tee_capable = gpu_cc_mode or the mock; trust_level
// "tee_gpu", else "host" with the sidecar on, else "transport"; gpu_model the
// GPU host's name; attestation_expiry absent.
CatalogRecord build_catalog_record(const CatalogFacts& facts);
// The node's own entry: no listen addresses, tee_capable = gpu_cc_mode alone,
// trust_level "host" or "transport".
PeerCatalogEntry build_own_catalog_entry(const CatalogFacts& facts);

}  // namespace zurera
