#pragma once
// The providers whose server failed a request of this node lately, as a load
// balancer's passive health check keeps them: each ranks behind the providers
// that have not failed (never out: a lone provider is still chosen) until it
// serves a request whole or kFailedProviderRankedBehind has passed since its
// last failure. A failure of the server is one it makes after taking the
// request, before any of the reply: a 5xx (but 501 and 505, which speak of
// the request), a time-out of the exchange, a cut of its connection. Its other
// answers (a 4xx, a refused path or body) are the request's own and move
// nothing; a server the provider could not reach sends the request on
// (unserved_refusal.hpp) and moves nothing either. The failed request is
// never sent again: what it answered is its answer.
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace zurera {

// Long enough that a consumer sending a request every fraction of a second
// tries a broken server about once in this time instead of every time; short
// enough that a server that recovers (a model loaded again, memory freed) is
// chosen again within half a minute even by a consumer with other providers.
inline constexpr std::chrono::seconds kFailedProviderRankedBehind{30};

// Whether a provider's error, before any of the reply, is a failure of its
// server after it took the request ("Upstream error: " and the backend
// client's words).
bool provider_server_failed(std::string_view error);

class FailingProviders {
 public:
  using Clock = std::chrono::steady_clock;

  // A request to `peer_id` ended with `error` before any of its reply came:
  // when that is its server's failure, the provider ranks behind from `now`.
  // True when it did not rank behind just before.
  bool take_error(const std::string& peer_id, std::string_view error, Clock::time_point now);
  // `peer_id` served a request whole: it ranks as any other again.
  void take_served(const std::string& peer_id);
  // The providers that rank behind at `now`.
  std::set<std::string> ranked_behind(Clock::time_point now) const;
  // Forgets the providers `gone` names (no longer members).
  void forget_if(const std::function<bool(const std::string&)>& gone);

 private:
  // The time of each provider's last failure (only the recent ones are kept).
  std::map<std::string, Clock::time_point> failed_at_;
};

}  // namespace zurera
