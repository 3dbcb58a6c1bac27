#pragma once
// The per-peer request tracker of the application state: the proxy paths of
// both roles feed it while requests run, the connection views read it, and a
// swarm node drops a peer's record when its last connection closes. Peers are
// named by their label (the client peer id when known, else the text of the
// libp2p peer id). One plain mutex, never held across a suspension point.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace zurera {

// How many of each kind of event a peer's record keeps (the newest ones).
inline constexpr std::size_t kTrackedTokenEvents = 128;
inline constexpr std::size_t kTrackedRequestStarts = 128;
inline constexpr std::size_t kTrackedOutcomes = 10;

struct TokenEvent {
  std::uint64_t at_unix = 0;
  std::uint32_t tokens = 0;
};

struct PeerRequestRecord {
  std::deque<TokenEvent> token_events = {};       // newest last
  std::deque<std::uint64_t> request_starts = {};  // UNIX seconds, newest last
  std::deque<bool> outcomes = {};                 // true finished, false failed; newest last
  std::optional<std::string> last_model = {};
  std::uint64_t session_tokens = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t latest_request_bytes = 0;
  std::uint64_t total_duration_ms = 0;
  std::uint32_t durations_counted = 0;
  std::uint32_t total_requests = 0;
  std::uint32_t active_requests = 0;
  std::uint32_t errors = 0;
  std::uint32_t token_mismatches = 0;
};

struct ActiveRequest {
  std::string peer;
  std::string model;
  std::chrono::steady_clock::time_point started;
  std::uint64_t request_bytes = 0;
  std::uint64_t reply_bytes = 0;
  std::uint32_t tokens = 0;  // highest token total reported so far
};

struct TrackedRequests {
  std::unordered_map<std::string, PeerRequestRecord> peers;
  std::unordered_map<std::string, ActiveRequest> active;  // by req_id
};

class RequestRateTracker {
 public:
  // The clock of the requests' durations (a test's own; the steady clock when none).
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RequestRateTracker(SteadyClock clock = {}) : clock_(std::move(clock)) {}

  void track_request_start(const std::string& req_id, const std::string& peer, const std::string& model,
                           std::uint64_t request_bytes);
  // One streamed reply piece and the token total found so far; token growth
  // becomes a token event of the peer.
  void track_request_chunk(const std::string& req_id, std::uint64_t bytes, std::uint32_t tokens_so_far);
  // Closes a request as completed. Bytes and tokens already counted by the
  // pieces are not counted again.
  void track_request_finish(const std::string& req_id, std::uint32_t total_tokens, std::uint64_t reply_bytes);
  void track_request_failure(const std::string& req_id);
  void count_mismatch(const std::string& peer);
  // Drops the peer's record and its active requests.
  void forget_tracked_peer(const std::string& peer);

  // Runs fn(const TrackedRequests&) under the lock; fn must not wait.
  template <typename F>
  auto read(F&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(static_cast<const TrackedRequests&>(state_));
  }

 private:
  std::chrono::steady_clock::time_point now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
  }

  SteadyClock clock_;
  mutable std::mutex mutex_;
  TrackedRequests state_;
};

}  // namespace zurera
