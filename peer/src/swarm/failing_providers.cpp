#include "swarm/failing_providers.hpp"

#include <array>

#include "swarm/swarm_proxy.hpp"
#include "swarm/unserved_refusal.hpp"

namespace zurera {

namespace {

// How the backend client's words for a failed exchange begin: the server
// cut the connection while taking the request or before its reply, or a
// deadline ran out (but the connect's, whose request reached no server).
constexpr std::array<std::string_view, 3> kExchangeFailures{"read: ", "write: ", "timeout: "};
// "upstream 503 Service Unavailable: ..." (the status, then its reason or ':').
constexpr std::string_view kServerStatus = "upstream ";

bool server_error_status(std::string_view failure) {
  if (!failure.starts_with(kServerStatus)) return false;
  const std::string_view status = failure.substr(kServerStatus.size(), 3);
  if (status.size() != 3 || status[0] != '5') return false;
  for (char digit : status) {
    if (digit < '0' || digit > '9') return false;
  }
  // Not implemented and version not supported: the server refuses that request, not every one.
  return status != "501" && status != "505";
}

}  // namespace

bool provider_server_failed(std::string_view error) {
  if (!error.starts_with(kUpstreamErrorPrefix) || refusal_never_reached_server(error)) return false;
  const std::string_view failure = error.substr(kUpstreamErrorPrefix.size());
  if (server_error_status(failure)) return true;
  for (std::string_view start : kExchangeFailures) {
    if (failure.starts_with(start)) return true;
  }
  return false;
}

bool FailingProviders::take_error(const std::string& peer_id, std::string_view error, Clock::time_point now) {
  if (!provider_server_failed(error)) return false;
  std::erase_if(failed_at_,
                [&](const auto& entry) { return entry.second + kFailedProviderRankedBehind <= now; });
  const bool added = !failed_at_.contains(peer_id);
  failed_at_.insert_or_assign(peer_id, now);
  return added;
}

void FailingProviders::take_served(const std::string& peer_id) {
  failed_at_.erase(peer_id);
}

std::set<std::string> FailingProviders::ranked_behind(Clock::time_point now) const {
  std::set<std::string> behind;
  for (const auto& [peer_id, at] : failed_at_) {
    if (now < at + kFailedProviderRankedBehind) behind.insert(peer_id);
  }
  return behind;
}

void FailingProviders::forget_if(const std::function<bool(const std::string&)>& gone) {
  std::erase_if(failed_at_, [&](const auto& entry) { return gone(entry.first); });
}

}  // namespace zurera
