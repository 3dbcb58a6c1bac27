#pragma once
// The blocked-peer list of one open database, held in memory so that the
// request paths ask no store job per request. It is read whole on first use
// and read again after every change: each writer of the list through this
// library drops it once its write has committed, so a block takes effect on
// the next request. A list read while a change ran is not kept (the change
// bumps a generation that the reader compares before it installs the list).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "tx_db/records.hpp"

namespace zurera::tx_db {

class BlockedPeerCache {
 public:
  struct Snapshot {
    std::vector<BlockedPeerRecord> newest_first;
    std::unordered_set<std::string> peer_ids;
  };

  // The list held, none when it must be read (first use, or after a change).
  std::shared_ptr<const Snapshot> held() const;
  // Where a reader starts: install() keeps its list only if no change came since.
  std::uint64_t generation() const;
  // The list as read, held or not.
  std::shared_ptr<const Snapshot> install(std::uint64_t read_at, std::vector<BlockedPeerRecord> newest_first);
  // The list changed: the next check reads it again.
  void invalidate();

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<const Snapshot> held_;
};

}  // namespace zurera::tx_db
