#pragma once
// The connection table: every open peer connection of the managers, keyed by
// a text of the owning manager's choice. The managers add their own members to
// the record; the status views count entries by network and direction.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace zurera {

enum class ConnectionDirection { outbound, inbound };

struct ConnectionRecord {
  std::optional<std::string> cluster_id;
  std::optional<std::string> swarm_id;
  ConnectionDirection direction = ConnectionDirection::outbound;
  // The peer's label: its client id once learned, even when the key was made
  // with its transport id; empty: the key's text before its "@".
  std::string peer_id = {};
  std::chrono::steady_clock::time_point connected_at = std::chrono::steady_clock::now();
  std::uint64_t attestation_flags = 0;
  bool data_channel_open = true;
};

using ConnectionTable = std::unordered_map<std::string, ConnectionRecord>;

class SharedConnectionTable {
 public:
  // Runs fn(ConnectionTable&) under the lock and returns its result; fn must
  // not wait, suspend or take another lock.
  template <typename F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(table_);
  }

 private:
  std::mutex mutex_;
  ConnectionTable table_;
};

}  // namespace zurera
