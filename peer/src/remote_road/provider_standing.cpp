#include "remote_road/provider_standing.hpp"

#include <algorithm>
#include <array>

#include "network/proxy_limits.hpp"
#include "platform/core/console.hpp"

namespace zurera {

namespace console = platform::core::console;

namespace {

using Clock = ProviderStanding::Clock;

// "upstream 503 Service Unavailable: ..." (the status, then its reason or ':').
constexpr std::string_view kServerStatus = "upstream ";

// The server's refusal of this request, not a failure of the server: a 4xx
// (and 501 Not Implemented, 505 HTTP Version Not Supported, which speak of
// the request too). None: no status, or a failure of the server.
std::optional<bool> request_refused(std::string_view failure) {
  if (!failure.starts_with(kServerStatus)) return std::nullopt;
  const std::string_view status = failure.substr(kServerStatus.size(), 3);
  if (status.size() != 3 ||
      !std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (status[0] == '5') return status == "501" || status == "505";
  return true;
}

// The provider's words for a request it would not send to its server (the
// request's own fault, not the server's).
constexpr std::array<std::string_view, 2> kRequestsOwn{"path not allowed: ",
                                                       "request body must be a JSON object"};

// A moving average: the last first byte weighs a quarter.
Clock::duration averaged(std::optional<Clock::duration> usual, Clock::duration latest) {
  if (!usual) return latest;
  return *usual + (latest - *usual) / 4;
}

std::string seconds_text(Clock::duration duration) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

bool server_caused_failure(std::string_view error, const std::vector<std::string>& server_prefixes) {
  // The provider went silent: its server (or the provider) never answered.
  if (error == kRemoteReplyTimeoutText) return true;
  for (const auto& prefix : server_prefixes) {
    if (!error.starts_with(prefix)) continue;
    const std::string_view failure = error.substr(prefix.size());
    if (auto refused = request_refused(failure)) return !*refused;
    return std::none_of(kRequestsOwn.begin(), kRequestsOwn.end(),
                        [&](std::string_view own) { return failure.starts_with(own); });
  }
  return false;
}

ProviderStanding::ProviderStanding(std::string label, std::vector<std::string> server_prefixes)
    : label_(std::move(label)), server_prefixes_(std::move(server_prefixes)) {}

void ProviderStanding::take_step(const RelayedReply& reply, const RelayStep& step, Clock::time_point now) {
  // A failure is no beginning: its wait says nothing of how long the
  // provider's replies take to begin.
  if (step.began) {
    Record& record = records_[reply.provider];
    record.usual_first_byte = averaged(record.usual_first_byte, now - reply.sent_at);
    if (auto told = told_stalls_.find(reply.provider);
        told != told_stalls_.end() && told->second == reply.req_id) {
      console::err(label_ + ": provider " + reply.provider + " answered request " + reply.req_id + " after " +
                   seconds_text(now - reply.sent_at) + "; it is no longer passed over");
      told_stalls_.erase(told);
    }
  }
  if (!step.end) return;
  if (step.whole) {
    if (auto found = records_.find(reply.provider); found != records_.end()) {
      found->second.behind_until.reset();
      found->second.last_behind = Clock::duration::zero();
    }
    return;
  }
  if (step.failed && !step.items.empty() && server_caused_failure(step.items.back().text, server_prefixes_))
    take_failure(reply, step.items.back().text, now);
}

void ProviderStanding::take_failure(const RelayedReply& reply, std::string_view error,
                                    Clock::time_point now) {
  Record& record = records_[reply.provider];
  Clock::duration behind = kBehindAfterFailure;
  const bool was_behind = record.behind_until && now < *record.behind_until;
  // A failure long after its last time behind ended starts afresh.
  if (!was_behind && record.behind_until && now - *record.behind_until >= kLongestBehind)
    record.last_behind = Clock::duration::zero();
  if (was_behind) {
    // Failing again while behind (a lone provider, or a request sent before
    // it ranked behind): the same time behind, from this failure.
    behind = record.last_behind;
  } else if (record.last_behind > Clock::duration::zero()) {
    // Its first request after its time behind failed too.
    behind = std::min<Clock::duration>(record.last_behind * 2, kLongestBehind);
  }
  record.behind_until = now + behind;
  record.last_behind = behind;
  if (was_behind) return;
  console::err(label_ + " ranks " + reply.provider + " behind the other providers for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(behind).count()) +
               " s or until it serves a request whole: its server failed request " + reply.req_id + ": " +
               std::string(error));
}

Clock::duration ProviderStanding::stall_bound(const std::string& provider) const {
  Clock::duration bound = kStallFloor;
  if (auto found = records_.find(provider); found != records_.end() && found->second.usual_first_byte)
    bound = std::max<Clock::duration>(bound, *found->second.usual_first_byte * kStallFactor);
  return std::min<Clock::duration>(bound, kStallCeiling);
}

std::set<std::string> ProviderStanding::ranked_behind(Clock::time_point now,
                                                      const std::vector<const RelayedReply*>& waiting) {
  std::set<std::string> behind;
  for (const auto& [provider, record] : records_) {
    if (record.behind_until && now < *record.behind_until) behind.insert(provider);
  }
  // The longest wait of each provider's stalled requests.
  std::map<std::string, const RelayedReply*> stalled;
  for (const RelayedReply* reply : waiting) {
    if (now - reply->sent_at < stall_bound(reply->provider)) continue;
    auto& longest = stalled[reply->provider];
    if (!longest || reply->sent_at < longest->sent_at) longest = reply;
  }
  std::erase_if(told_stalls_, [&](const auto& told) { return !stalled.contains(told.first); });
  for (const auto& [provider, reply] : stalled) {
    behind.insert(provider);
    if (told_stalls_.contains(provider)) continue;
    told_stalls_.emplace(provider, reply->req_id);
    console::err(label_ + " ranks " + provider + " behind the other providers until it answers: request " +
                 reply->req_id + " has waited " + seconds_text(now - reply->sent_at) +
                 " for its reply to begin (the provider's stall bound is " +
                 seconds_text(stall_bound(provider)) + ")");
  }
  return behind;
}

void ProviderStanding::forget_if(const std::function<bool(const std::string&)>& gone) {
  std::erase_if(records_, [&](const auto& entry) { return gone(entry.first); });
  std::erase_if(told_stalls_, [&](const auto& entry) { return gone(entry.first); });
}

}  // namespace zurera
