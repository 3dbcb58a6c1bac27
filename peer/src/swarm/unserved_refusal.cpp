#include "swarm/unserved_refusal.hpp"

#include <array>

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
  if (error == kRoadMaintenanceText) return true;
  if (!error.starts_with(kUpstreamErrorPrefix)) return false;
  const std::string_view failure = error.substr(kUpstreamErrorPrefix.size());
  for (std::string_view start : kUnreachedServer) {
    if (failure.starts_with(start)) return true;
  }
  return false;
}

}  // namespace zurera
