/*
 * Turns a swarm's token into its public names by way of one SHA-256 hash, so both topics end in
 * the same 64 hex characters; the session key only joins its two parts as given.
 */
#include "swarm/swarm_names.hpp"

#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"

namespace zurera {

std::string swarm_namespace_hash(std::string_view p2p_token) {
  return platform::crypto::to_hex(platform::crypto::sha256(p2p_token));
}

std::string gossip_catalog_topic(std::string_view p2p_token) {
  return "zurera/catalog/" + swarm_namespace_hash(p2p_token);
}

std::string gossip_modelstart_topic(std::string_view p2p_token) {
  return "zurera/modelstart/" + swarm_namespace_hash(p2p_token);
}

std::string swarm_session_key(std::string_view label, std::string_view swarm_id) {
  std::string key(label);
  key += "@swarm:";
  key += swarm_id;
  return key;
}

}  // namespace zurera
