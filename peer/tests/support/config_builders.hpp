#pragma once
// Short builders of configuration records for the tests.
#include "config/client_config.hpp"

namespace zurera::test {

inline LlmServerEntry server(const char* id, const char* kind, const char* url) {
  LlmServerEntry e;
  e.id = id;
  e.kind = kind;
  e.url = url;
  return e;
}

inline ClusterMembership cluster(const char* id) {
  ClusterMembership m;
  m.cluster_id = id;
  return m;
}

inline SwarmMembership swarm(const char* id, const char* token) {
  SwarmMembership m;
  m.swarm_id = id;
  m.p2p_token = token;
  return m;
}

}  // namespace zurera::test
