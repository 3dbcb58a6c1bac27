/*
 * Keeps per-peer traffic counters and a table of running requests under one mutex. A start enters
 * the request by its id; chunks and the finish or failure look that id up to find the peer, and an
 * id that is not in the table is ignored. Finish and failure remove the entry, so a request is
 * settled once. Histories are bounded queues and the totals stop at their type's maximum.
 */
#include "network/request_tracker.hpp"

#include <algorithm>
#include <limits>

#include "platform/core/unix_clock.hpp"

namespace zurera {

namespace {

// Adds up to the type's maximum and stays there. A 32-bit total of 4294967290 has room for 5, so
// adding 9 gives 4294967295.
template <typename T>
void saturating_add(T& total, std::uint64_t amount) {
  const std::uint64_t room = std::numeric_limits<T>::max() - total;
  total = static_cast<T>(total + (amount < room ? amount : room));
}

// Drops the oldest entries: with a bound of 3, pushing d onto a, b, c leaves b, c, d.
template <typename T>
void push_bounded(std::deque<T>& queue, T value, std::size_t bound) {
  queue.push_back(std::move(value));
  while (queue.size() > bound) queue.pop_front();
}

// Zero counts are skipped so that they do not push real events out of the bounded history.
void add_token_event(PeerRequestRecord& record, std::uint32_t tokens) {
  if (tokens == 0) return;
  push_bounded(record.token_events, TokenEvent{.at_unix = unix_seconds_now(), .tokens = tokens},
               kTrackedTokenEvents);
}

}  // namespace

void RequestRateTracker::track_request_start(const std::string& req_id, const std::string& peer,
                                             const std::string& model, std::uint64_t request_bytes) {
  std::lock_guard lock(mutex_);
  auto& record = state_.peers[peer];
  push_bounded(record.request_starts, unix_seconds_now(), kTrackedRequestStarts);
  saturating_add(record.active_requests, 1);
  // Sent bytes count from the start, so a request that later fails keeps them in the total.
  saturating_add(record.bytes_sent, request_bytes);
  record.latest_request_bytes = request_bytes;
  state_.active.insert_or_assign(req_id, ActiveRequest{.peer = peer,
                                                       .model = model,
                                                       .started = now(),
                                                       .request_bytes = request_bytes,
                                                       .reply_bytes = 0,
                                                       .tokens = 0});
}

void RequestRateTracker::track_request_chunk(const std::string& req_id, std::uint64_t bytes,
                                             std::uint32_t tokens_so_far) {
  std::lock_guard lock(mutex_);
  auto active = state_.active.find(req_id);
  if (active == state_.active.end()) return;
  auto& request = active->second;
  auto& record = state_.peers[request.peer];
  saturating_add(request.reply_bytes, bytes);
  saturating_add(record.bytes_received, bytes);
  // The count is cumulative, so only the growth becomes an event: reports of 5 and then 12 record
  // 5 and 7. A repeated or lower count adds nothing.
  if (tokens_so_far > request.tokens) {
    add_token_event(record, tokens_so_far - request.tokens);
    request.tokens = tokens_so_far;
  }
}

void RequestRateTracker::track_request_finish(const std::string& req_id, std::uint32_t total_tokens,
                                              std::uint64_t reply_bytes) {
  std::lock_guard lock(mutex_);
  auto active = state_.active.find(req_id);
  if (active == state_.active.end()) return;
  // Moved out before the erase, because the peer, model and counts are still needed below.
  const ActiveRequest request = std::move(active->second);
  state_.active.erase(active);
  auto& record = state_.peers[request.peer];
  if (record.active_requests > 0) --record.active_requests;
  saturating_add(record.total_requests, 1);
  // Session tokens take the whole total here, not chunk by chunk, so a failed request adds none.
  saturating_add(record.session_tokens, total_tokens);
  // What the pieces did not count yet.
  if (reply_bytes > request.reply_bytes)
    saturating_add(record.bytes_received, reply_bytes - request.reply_bytes);
  // Only the tokens that no chunk reported: after 12 streamed, a total of 15 records 3 more. A
  // reply without chunks records its full total now.
  if (total_tokens > request.tokens) add_token_event(record, total_tokens - request.tokens);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - request.started);
  // A negative elapsed time counts as zero; converted to unsigned it would become a huge duration.
  saturating_add(record.total_duration_ms,
                 static_cast<std::uint64_t>(std::max<long long>(0, elapsed.count())));
  saturating_add(record.durations_counted, 1);
  record.latest_request_bytes = request.request_bytes;
  record.last_model = request.model;
  push_bounded(record.outcomes, true, kTrackedOutcomes);
}

void RequestRateTracker::track_request_failure(const std::string& req_id) {
  std::lock_guard lock(mutex_);
  auto active = state_.active.find(req_id);
  if (active == state_.active.end()) return;
  // The peer's record is looked up before the erase, which destroys the name used as its key.
  auto& record = state_.peers[active->second.peer];
  state_.active.erase(active);
  if (record.active_requests > 0) --record.active_requests;
  saturating_add(record.errors, 1);
  push_bounded(record.outcomes, false, kTrackedOutcomes);
}

void RequestRateTracker::count_mismatch(const std::string& peer) {
  std::lock_guard lock(mutex_);
  saturating_add(state_.peers[peer].token_mismatches, 1);
}

void RequestRateTracker::forget_tracked_peer(const std::string& peer) {
  std::lock_guard lock(mutex_);
  state_.peers.erase(peer);
  // The peer's running requests go too. Otherwise a late chunk or finish would find its entry and
  // create the peer's record anew.
  std::erase_if(state_.active, [&](const auto& entry) { return entry.second.peer == peer; });
}

}  // namespace zurera
