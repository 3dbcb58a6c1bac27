#pragma once
// The runtime records that the managers keep in the peer state for the status
// reply: open peer connections with their traffic figures. Plain values,
// copied out under the peer state's lock. (Offers and model starts are on the
// offer board, local runs on the run board.)
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zurera {

struct TokenStatsView {
  double tokens_per_sec = 0;
  double requests_per_min = 0;
  std::uint64_t session_tokens = 0;
  std::uint64_t lifetime_tokens = 0;
  std::uint32_t total_requests = 0;
  std::uint32_t active_requests = 0;
  std::uint32_t error_count = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t avg_duration_ms = 0;
  std::optional<std::string> last_model;
  std::uint32_t token_mismatch_count = 0;
  std::vector<std::string> warnings;
  bool operator==(const TokenStatsView&) const = default;
};

struct ConnectionView {
  std::string peer_id;
  std::optional<std::string> cluster_id;
  std::optional<std::string> swarm_id;
  std::string direction;  // "outbound" or "inbound"
  std::uint64_t since_secs = 0;
  // When the connection was made (not shown): since_secs follows it on every status read.
  std::chrono::steady_clock::time_point connected_at{};
  bool data_channel_open = false;
  bool blocked = false;
  std::uint64_t attestation_flags = 0;
  std::optional<TokenStatsView> stats;
  bool operator==(const ConnectionView&) const = default;
};

// What the managers publish for the status reply, replaced as a whole list each.
struct RuntimeViews {
  std::vector<ConnectionView> connections;
};

}  // namespace zurera
