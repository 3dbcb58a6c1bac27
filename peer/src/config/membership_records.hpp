/*
 * Holds the stored form of swarm and cluster memberships as plain value types with no behaviour
 * beyond comparison. Most settings are optional, so a record can tell a value that was never given
 * from one that was set to false or to empty text. Lookups go by the id, and the first match
 * counts.
 */
#pragma once
// The peer's swarm and cluster memberships as the configuration file keeps them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/fwd.hpp"

namespace zurera {

struct SwarmMembership {
  std::string swarm_id;
  std::optional<std::string> name;
  // An empty token in an upsert leaves the stored one in place.
  std::string p2p_token;
  std::vector<std::string> bootnodes;
  std::optional<bool> accepting_jobs;
  std::optional<bool> connected;
  std::optional<bool> require_e2ee;
  std::optional<bool> require_tee;
  std::optional<std::uint64_t> required_attestation_flags;
  std::optional<bool> schedule_enabled;
  std::optional<std::string> schedule_start;
  std::optional<std::string> schedule_end;

  // Compares field by field, so an unset flag differs from one set to false.
  bool operator==(const SwarmMembership&) const = default;
};

struct ClusterMembership {
  std::string cluster_id;  // also read under "room_id"
  std::optional<std::string> name;
  std::optional<std::string> visibility;
  std::optional<bool> accepting_jobs;
  std::optional<bool> connected;
  // cluster_membership_from_lobby fills this and cluster_password with the same text, empty when
  // no password was given.
  std::optional<std::string> room_secret;
  std::optional<std::string> cluster_password;
  std::optional<bool> require_e2ee;
  std::optional<bool> require_tee;
  std::optional<std::uint64_t> required_attestation_flags;
  std::optional<bool> schedule_enabled;
  std::optional<std::string> schedule_start;
  std::optional<std::string> schedule_end;

  bool operator==(const ClusterMembership&) const = default;
};

// JSON forms (client_config_json.cpp).
const platform::json::Record<SwarmMembership>& json_record(platform::json::For<SwarmMembership>);
const platform::json::Record<ClusterMembership>& json_record(platform::json::For<ClusterMembership>);

}  // namespace zurera
