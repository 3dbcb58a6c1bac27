#include "swarm/unserved_refusal.hpp"

#include <array>

#include "llm_registry/llm_registry.hpp"
#include "remote_road/provider_road.hpp"
#include "swarm/swarm_proxy.hpp"

namespace zurera {

namespace {

// How the provider's failure to reach its own server begins, after the
// prefix: the HTTP client names the step that failed (a time-out names the
// deadline that ran out), and the registry says when it has no server.
constexpr std::array<std::string_view, 5> kUnreachedServer{
    "connect: ", "resolve: ", "tls: ", "timeout: connect took longer than ", "backend not configured"};

}  // namespace

bool refusal_never_reached_server(std::string_view error) {
  // The provider's refusals before it asks a server: maintenance, a model
  // none of its servers hosts (as a refusal, or as the forward's failure).
  if (error == kRoadMaintenanceText || error.starts_with(kModelNotHostedStart)) return true;
  if (!error.starts_with(kUpstreamErrorPrefix)) return false;
  const std::string_view failure = error.substr(kUpstreamErrorPrefix.size());
  if (failure.starts_with(kModelNotHostedStart)) return true;
  for (std::string_view start : kUnreachedServer) {
    if (failure.starts_with(start)) return true;
  }
  return false;
}

}  // namespace zurera
