#include "remote_road/provider_standing.hpp"

#include <algorithm>
#include <array>

#include "llm_registry/llm_registry.hpp"
#include "network/proxy_limits.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace console = platform::core::console;
using platform::core::seconds_text;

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
// request's own fault, or a model it no longer holds: not its server's).
constexpr std::array<std::string_view, 3> kRequestsOwn{
    "path not allowed: ", "request body must be a JSON object", kModelNotHostedStart};

// A moving average: the last first byte weighs a quarter.
Clock::duration averaged(std::optional<Clock::duration> usual, Clock::duration latest) {
  if (!usual) return latest;
  return *usual + (latest - *usual) / 4;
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

void ProviderStanding::take_step(RelayedReply& reply, const RelayStep& step, Clock::time_point now) {
  Record& record = records_[reply.provider];
  // A failure is no beginning: its wait says nothing of how long the
  // provider's replies take to begin.
  if (step.began) {
    auto& usual = record.usual_first_byte[reply.asked_stream ? 1 : 0];
    usual = averaged(usual, now - reply.sent_at);
  }
  if (step.began || step.progress_bytes > 0) {
    untell(reply, now, false);
    if (reply.first_byte_at) {
      reply.gaps += now - reply.last_byte_at;
      ++reply.gap_count;
    } else {
      reply.first_byte_at = now;
    }
    reply.last_byte_at = now;
  }
  if (!step.end) return;
  untell(reply, now, true);
  if (step.whole) {
    record.behind_until.reset();
    record.last_behind = Clock::duration::zero();
    // Only whole replies teach the usual gap: a reply that stalled part-way
    // must not make the next stall look usual.
    if (reply.gap_count > 0) record.usual_gap = averaged(record.usual_gap, reply.gaps / reply.gap_count);
    return;
  }
  if (step.client_gone) {
    // Its client gave up on a request gone quiet past its bound: the
    // provider failed it. One that left sooner tells nothing of the provider.
    const Quiet quiet = quiet_of(reply, now);
    if (!quiet.past()) return;
    const std::string waited = reply.first_byte_at ? "its reply had been quiet for " : "it had waited ";
    const std::string what = reply.first_byte_at ? "" : " for its reply to begin";
    take_failure(reply,
                 "the local client of request " + reply.req_id + " left after " + waited +
                     seconds_text(quiet.silence) + what,
                 now);
    return;
  }
  if (step.failed && !step.items.empty() && server_caused_failure(step.items.back().text, server_prefixes_))
    take_failure(reply, "its server failed request " + reply.req_id + ": " + step.items.back().text, now);
}

void ProviderStanding::take_failure(const RelayedReply& reply, std::string_view why, Clock::time_point now) {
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
  record.last_failure = now;
  if (was_behind) return;
  console::err(label_ + " ranks " + reply.provider + " behind the other providers for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(behind).count()) +
               " s or until it serves a request whole: " + std::string(why));
}

Clock::duration ProviderStanding::stall_bound(const std::string& provider, bool streamed) const {
  Clock::duration bound = kStallFloor;
  if (auto found = records_.find(provider); found != records_.end()) {
    if (const auto& usual = found->second.usual_first_byte[streamed ? 1 : 0])
      bound = std::max<Clock::duration>(bound, *usual * kStallFactor);
  }
  return std::min<Clock::duration>(bound, kStallCeiling);
}

Clock::duration ProviderStanding::quiet_bound(const std::string& provider) const {
  Clock::duration bound = kStallFloor;
  if (auto found = records_.find(provider); found != records_.end() && found->second.usual_gap)
    bound = std::max<Clock::duration>(bound, *found->second.usual_gap * kStallFactor);
  return std::min<Clock::duration>(bound, kStallCeiling);
}

ProviderStanding::Quiet ProviderStanding::quiet_of(const RelayedReply& reply, Clock::time_point now) const {
  if (!reply.first_byte_at) return {now - reply.sent_at, stall_bound(reply.provider, reply.asked_stream)};
  return {now - reply.last_byte_at, quiet_bound(reply.provider)};
}

void ProviderStanding::untell(const RelayedReply& reply, Clock::time_point now, bool ended) {
  auto told = told_stalls_.find(reply.provider);
  if (told == told_stalls_.end() || told->second != reply.req_id) return;
  told_stalls_.erase(told);
  if (ended) return;
  if (reply.first_byte_at) {
    console::err(label_ + ": provider " + reply.provider + "'s reply to request " + reply.req_id +
                 " went on after " + seconds_text(now - reply.last_byte_at) +
                 " of quiet; it is no longer passed over");
  } else {
    console::err(label_ + ": provider " + reply.provider + " answered request " + reply.req_id + " after " +
                 seconds_text(now - reply.sent_at) + "; it is no longer passed over");
  }
}

ProviderStanding::Behind ProviderStanding::ranked_behind(Clock::time_point now,
                                                         const std::vector<const RelayedReply*>& in_flight) {
  Behind behind;
  for (const auto& [provider, record] : records_) {
    if (record.behind_until && now < *record.behind_until) behind.emplace(provider, record.last_failure);
  }
  // The request of each provider that has gone quiet longest past its bound.
  std::map<std::string, std::pair<const RelayedReply*, Quiet>> quiet;
  for (const RelayedReply* reply : in_flight) {
    const Quiet silence = quiet_of(*reply, now);
    if (silence.past()) {
      auto [at, inserted] = quiet.try_emplace(reply->provider, reply, silence);
      if (!inserted && silence.silence > at->second.second.silence) at->second = {reply, silence};
      continue;
    }
    // A provider tried again after failing takes one request at a time
    // until that request's reply begins.
    if (reply->first_byte_at) continue;
    auto record = records_.find(reply->provider);
    if (record != records_.end() && record->second.last_behind > Clock::duration::zero())
      behind.emplace(reply->provider, record->second.last_failure);
  }
  std::erase_if(told_stalls_, [&](const auto& told) { return !quiet.contains(told.first); });
  for (const auto& [provider, found] : quiet) {
    behind[provider] = now;
    if (told_stalls_.contains(provider)) continue;
    const auto& [reply, silence] = found;
    told_stalls_.emplace(provider, reply->req_id);
    if (reply->first_byte_at) {
      console::err(label_ + " ranks " + provider + " behind the other providers until its reply goes on: " +
                   "the reply to request " + reply->req_id + " has been quiet for " +
                   seconds_text(silence.silence) + " after " + std::to_string(reply->received_bytes) +
                   " bytes (the provider's quiet bound is " + seconds_text(silence.bound) + ")");
    } else {
      console::err(label_ + " ranks " + provider + " behind the other providers until it answers: request " +
                   reply->req_id + " has waited " + seconds_text(silence.silence) +
                   " for its reply to begin (the provider's stall bound is " + seconds_text(silence.bound) +
                   ")");
    }
  }
  return behind;
}

void ProviderStanding::forget_if(const std::function<bool(const std::string&)>& gone) {
  std::erase_if(records_, [&](const auto& entry) { return gone(entry.first); });
  std::erase_if(told_stalls_, [&](const auto& entry) { return gone(entry.first); });
}

}  // namespace zurera
