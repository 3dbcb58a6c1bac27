/*
 * Builds configuration records by value, each setting just the fields a test needs and leaving the
 * rest at the defaults of their types.
 */
#pragma once
// Short builders of configuration records for the tests.
#include <string>

#include "config/client_config.hpp"

namespace zurera::test {

// Leaves attached at its default; a test that needs an attached server sets it on the result, as
// set_up_config does on its own entry.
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

// A set-up peer: stored identity, one attached OpenAI-compatible server.
inline ClientConfig set_up_config(const std::string& llm_url) {
  ClientConfig config;
  config.setup_complete = true;
  config.peer_id = "0b7f6a55-3a2f-4f0e-9d35-6a1f4d0c2e11";
  config.service_id = "4a1d2c3b-0000-4000-8000-000000000001";
  // This local hides the function server() for the rest of the body.
  LlmServerEntry server;
  server.id = "srv-1";
  server.kind = "openai";
  server.url = llm_url;
  server.attached = true;
  config.llm_servers.push_back(server);
  return config;
}

inline SwarmMembership swarm(const char* id, const char* token) {
  SwarmMembership m;
  m.swarm_id = id;
  m.p2p_token = token;
  return m;
}

}  // namespace zurera::test
