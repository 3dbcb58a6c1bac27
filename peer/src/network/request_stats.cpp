/*
 * Turns a peer's tracked record into a view in one pass: rates come from the timestamped events
 * inside the window, totals are copied from the running counters, and the warnings are judged last
 * because they use the request count and average computed before. It reads the tracked data
 * without changing it.
 */
#include "network/request_stats.hpp"

#include <algorithm>
#include <limits>

namespace zurera {

TokenStatsView update_peer_request_stats(const TrackedRequests& tracked, const std::string& peer,
                                         std::uint64_t lifetime_tokens, std::uint64_t now_unix) {
  TokenStatsView view;
  view.lifetime_tokens = lifetime_tokens;
  const auto found = tracked.peers.find(peer);
  if (found == tracked.peers.end()) return view;
  const PeerRequestRecord& record = found->second;
  // Clamped at zero, as a clock value below 60 would wrap. At 1000 the window starts at 940, and
  // an event stamped 940 still counts.
  const std::uint64_t window_start = now_unix >= kStatsWindowSecs ? now_unix - kStatsWindowSecs : 0;

  // Streaming requests enter through the token events their pieces record.
  std::uint64_t tokens = 0;
  for (const auto& event : record.token_events) {
    if (event.at_unix < window_start) continue;
    // Adds no more than the room left, so the sum stops at the maximum instead of wrapping.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - tokens;
    tokens += std::min<std::uint64_t>(event.tokens, room);
  }
  const auto requests =
      static_cast<std::size_t>(std::count_if(record.request_starts.begin(), record.request_starts.end(),
                                             [&](std::uint64_t at) { return at >= window_start; }));

  // 120 tokens in the window give 2.0 per second. The request count needs no division, since the
  // window is one minute.
  view.tokens_per_sec = static_cast<double>(tokens) / static_cast<double>(kStatsWindowSecs);
  view.requests_per_min = static_cast<double>(requests);
  view.session_tokens = record.session_tokens;
  view.total_requests = record.total_requests;
  view.active_requests = record.active_requests;
  view.error_count = record.errors;
  view.bytes_sent = record.bytes_sent;
  view.bytes_received = record.bytes_received;
  // Zero when no request has finished; failed requests add no duration.
  view.avg_duration_ms = record.durations_counted ? record.total_duration_ms / record.durations_counted : 0;
  view.last_model = record.last_model;
  view.token_mismatch_count = record.token_mismatches;

  if (requests > kHighRequestRate) view.warnings.emplace_back("high_request_rate");
  if (record.token_mismatches != 0) view.warnings.emplace_back("token_mismatch");
  if (record.latest_request_bytes > kLargePayloadBytes) view.warnings.emplace_back("large_payload");
  if (record.total_requests >= kSlowResponseMinRequests && view.avg_duration_ms > kSlowResponseAvgMs)
    view.warnings.emplace_back("slow_response");
  if (record.outcomes.size() >= kHighErrorRateMinOutcomes) {
    const auto failed = std::count(record.outcomes.begin(), record.outcomes.end(), false);
    // Two failures in four outcomes reach 0.5 and warn; one in three does not.
    if (static_cast<double>(failed) / static_cast<double>(record.outcomes.size()) >= kHighErrorShare)
      view.warnings.emplace_back("high_error_rate");
  }
  return view;
}

}  // namespace zurera
