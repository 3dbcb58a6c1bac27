/*
 * Finds, updates and creates the memberships held in a ClientConfig. The functions work on the
 * object they are given and neither lock nor save, so the caller must have exclusive access while
 * changing it. Fresh memberships come from the two constructors and enter the configuration
 * through the upserts, which match on the id.
 */
#include "config/membership_ops.hpp"

#include "config/client_config_env.hpp"
#include "platform/json/uuid.hpp"

namespace zurera {

namespace {

template <typename Config>
auto* first_swarm(Config& config, std::string_view swarm_id) {
  // The pointer type follows the constness of config, so one body serves both public overloads.
  decltype(&config.swarms.front()) found = nullptr;
  for (auto& m : config.swarms) {
    if (m.swarm_id == swarm_id) {
      found = &m;
      break;
    }
  }
  return found;
}

}  // namespace

SwarmMembership* find_swarm_membership(ClientConfig& config, std::string_view swarm_id) {
  return first_swarm(config, swarm_id);
}

const SwarmMembership* find_swarm_membership(const ClientConfig& config, std::string_view swarm_id) {
  return first_swarm(config, swarm_id);
}

// Returns a copy, which stays usable after the configuration changes.
std::optional<SwarmMembership> swarm_membership_by_token(const ClientConfig& config, std::string_view token) {
  for (const auto& m : config.swarms)
    if (m.p2p_token == token) return m;
  return std::nullopt;
}

void upsert_swarm_membership(ClientConfig& config, SwarmMembership membership) {
  SwarmMembership* stored = find_swarm_membership(config, membership.swarm_id);
  if (stored == nullptr) {
    // Appending may move the vector's storage, so pointers obtained earlier from
    // find_swarm_membership must not be used afterwards.
    config.swarms.push_back(std::move(membership));
    return;
  }
  // An unset or empty field means "no change", so this function cannot clear a stored value.
  if (membership.name) stored->name = std::move(membership.name);
  if (!membership.p2p_token.empty()) stored->p2p_token = std::move(membership.p2p_token);
  if (!membership.bootnodes.empty()) stored->bootnodes = std::move(membership.bootnodes);
}

void upsert_cluster_membership(ClientConfig& config, ClusterMembership membership) {
  for (auto& stored : config.clusters) {
    // Ids are compared as text, so both sides must use the same spelling of a UUID.
    if (stored.cluster_id != membership.cluster_id) continue;
    if (membership.name) stored.name = std::move(membership.name);
    if (membership.visibility) stored.visibility = std::move(membership.visibility);
    return;
  }
  config.clusters.push_back(std::move(membership));
}

SwarmMembership new_swarm_membership(std::optional<std::string> name, std::optional<std::string> token) {
  SwarmMembership m;
  m.swarm_id = platform::json::Uuid::random_v4().to_string();
  m.name = std::move(name);
  // This UUID is drawn separately from the id, so the token cannot be derived from swarm_id.
  m.p2p_token = token ? std::move(*token) : platform::json::Uuid::random_v4().to_string();
  m.bootnodes = bootnodes_from_env();
  m.accepting_jobs = true;
  m.connected = true;
  return m;
}

ClusterMembership cluster_membership_from_lobby(const ClusterResponse& reply,
                                                std::optional<std::string> password) {
  ClusterMembership m;
  m.cluster_id = reply.cluster_id.to_string();
  m.name = reply.name;
  m.visibility = reply.visibility.value_or("public");
  // The password is copied here because the next line moves it out; swapping the two would lose
  // the text.
  m.room_secret = password.value_or("");
  m.cluster_password = std::move(password).value_or("");
  m.accepting_jobs = true;
  m.connected = true;
  // Unset stays unset here, which keeps "the lobby did not say" apart from false.
  m.require_e2ee = reply.require_e2ee;
  m.required_attestation_flags = reply.required_attestation_flags;
  return m;
}

}  // namespace zurera
