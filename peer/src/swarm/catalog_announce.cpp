#include "swarm/catalog_announce.hpp"

#include "agent_compat/env_switch.hpp"
#include "p2p_protocol/gpu_wire.hpp"
#include "swarm/swarm_names.hpp"

namespace zurera {

namespace {

std::optional<PeerInfo> catalog_peer_info(const std::optional<PeerInfo>& location) {
  if (!location) return std::nullopt;
  return PeerInfo{
      .lat = location->lat, .lon = location->lon, .asn = location->asn, .city = {}, .country = {}};
}

std::vector<nlohmann::json> catalog_models(const std::vector<nlohmann::json>& advertised) {
  std::vector<nlohmann::json> models;
  for (const auto& entry : advertised) {
    if (auto compact = compact_catalog_model_entry(entry)) models.push_back(std::move(*compact));
  }
  return models;
}

std::optional<std::string> gpu_name(const std::optional<GpuHostStatus>& status) {
  return status ? status->name : std::nullopt;
}

}  // namespace

bool tee_mock_allowed() {
#ifdef ZURERA_TEE_MOCK_BUILD
  return true;
#else
  return false;
#endif
}

bool tee_mock_switch() {
  return tee_mock_allowed() && env_switch_on(read_process_env("ZURERA_TEE_MOCK"));
}

bool tee_required_by_env() {
  return env_switch_on(read_process_env("ZURERA_REQUIRE_TEE"));
}

bool swarm_accepting_jobs(const ClientConfig& config, const std::string& swarm_id) {
  for (const auto& membership : config.swarms) {
    if (membership.swarm_id == swarm_id) return membership.accepting_jobs.value_or(true);
  }
  return true;
}

std::string swarm_room_id_or_id(const ClientConfig& config, const std::string& swarm_id) {
  for (const auto& membership : config.swarms) {
    if (membership.swarm_id == swarm_id) return swarm_namespace_hash(membership.p2p_token);
  }
  return swarm_id;
}

CatalogRecord build_catalog_record(const CatalogFacts& facts) {
  CatalogRecord record;
  record.peer_id = facts.peer_id;
  record.models = catalog_models(facts.advertised.models);
  record.peer_info = catalog_peer_info(facts.advertised.peer_info);
  record.gpu_host = clone_catalog_gpu_host(facts.advertised.gpu_host);
  record.accepting_jobs = facts.accepting_jobs;
  record.listen_addrs = facts.listen_addrs;
  const bool tee = facts.gpu_cc_mode || (facts.tee_mock && tee_mock_allowed());
  record.tee_capable = tee;
  record.gpu_model = gpu_name(facts.advertised.gpu_host);
  record.trust_level = tee ? "tee_gpu" : facts.sidecar ? "host" : "transport";
  record.provider_static_pk = facts.provider_static_pk;
  return record;
}

PeerCatalogEntry build_own_catalog_entry(const CatalogFacts& facts) {
  CatalogFacts own = facts;
  own.listen_addrs.clear();
  own.tee_mock = false;
  PeerCatalogEntry entry = peer_catalog_entry(build_catalog_record(own), std::nullopt);
  entry.trust_level = facts.sidecar ? "host" : "transport";
  return entry;
}

}  // namespace zurera
