#pragma once
// Lookup and insert-or-update of the configuration's memberships, and the
// constructors of fresh memberships. Ids and tokens compare byte for byte;
// every operation acts on the first match.
#include <optional>
#include <string>
#include <string_view>

#include "config/client_config.hpp"
#include "config/cluster_response.hpp"

namespace zurera {

// Points into config.swarms; valid while the caller holds the configuration.
SwarmMembership* find_swarm_membership(ClientConfig& config, std::string_view swarm_id);
const SwarmMembership* find_swarm_membership(const ClientConfig& config, std::string_view swarm_id);

std::optional<SwarmMembership> swarm_membership_by_token(const ClientConfig& config, std::string_view token);

// An existing membership takes only the new name (when set), token (when not
// empty) and bootnodes (when not empty); flags and schedules stay. Otherwise appended.
void upsert_swarm_membership(ClientConfig& config, SwarmMembership membership);

// An existing membership takes only the new name and visibility (when set);
// its secrets, flags and schedules stay. Otherwise appended.
void upsert_cluster_membership(ClientConfig& config, ClusterMembership membership);

// A new swarm membership: random id, the given token or a second random UUID,
// the environment's bootnodes, accepting jobs and connected.
SwarmMembership new_swarm_membership(std::optional<std::string> name, std::optional<std::string> token);

// A new cluster membership from the lobby's reply: the id in lower-case
// hyphenated form, visibility "public" when the lobby gives none, the password
// (or the empty text) as both room secret and cluster password, accepting jobs
// and connected.
ClusterMembership cluster_membership_from_lobby(const ClusterResponse& reply,
                                                std::optional<std::string> password);

}  // namespace zurera
