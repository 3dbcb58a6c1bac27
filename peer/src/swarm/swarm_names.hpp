#pragma once
// Names a swarm's token gives: its hash H (lowercase hex SHA-256, 64
// characters), the two gossip topics and the rendezvous namespace built on H,
// and the connection-table key of a swarm peer. The token itself is the root
// of the room's keys: these names carry only its hash.
#include <string>
#include <string_view>

namespace zurera {

std::string swarm_namespace_hash(std::string_view p2p_token);
// "zurera/catalog/" + H and "zurera/modelstart/" + H.
std::string gossip_catalog_topic(std::string_view p2p_token);
std::string gossip_modelstart_topic(std::string_view p2p_token);
// "{label}@swarm:{swarm_id}".
std::string swarm_session_key(std::string_view label, std::string_view swarm_id);

}  // namespace zurera
