#include "tx_db/blocked_peer_cache.hpp"

namespace zurera::tx_db {

std::shared_ptr<const BlockedPeerCache::Snapshot> BlockedPeerCache::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t BlockedPeerCache::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::shared_ptr<const BlockedPeerCache::Snapshot> BlockedPeerCache::install(
    std::uint64_t read_at, std::vector<BlockedPeerRecord> newest_first) {
  auto snapshot = std::make_shared<Snapshot>();
  for (const auto& record : newest_first) snapshot->peer_ids.insert(record.peer_id);
  snapshot->newest_first = std::move(newest_first);
  std::lock_guard lock(mutex_);
  if (read_at == generation_) held_ = snapshot;
  return snapshot;
}

void BlockedPeerCache::invalidate() {
  std::lock_guard lock(mutex_);
  ++generation_;
  held_.reset();
}

}  // namespace zurera::tx_db
