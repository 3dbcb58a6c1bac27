#include "tx_db/blocked_peers.hpp"

#include <algorithm>

#include "platform/core/console.hpp"
#include "tx_db/blocked_peer_cache.hpp"
#include "tx_db/clock.hpp"
#include "tx_db/table_ops.hpp"

namespace zurera {

namespace {

// The list as the cache holds it, read from the store when it holds none.
boost::asio::awaitable<Result<std::shared_ptr<const tx_db::BlockedPeerCache::Snapshot>>> blocked_snapshot(
    TxDb db) {
  tx_db::BlockedPeerCache& cache = db.blocked_peers();
  if (auto held = cache.held()) co_return held;
  const std::uint64_t read_at = cache.generation();
  auto job = [](platform::store::ReadTxn& txn) { return tx_db::list_records<BlockedPeerRecord>(txn); };
  auto records = co_await db.jobs().read(std::move(job));
  if (!records) co_return std::unexpected(std::move(records.error()));
  std::stable_sort(records->begin(), records->end(),
                   [](const BlockedPeerRecord& a, const BlockedPeerRecord& b) {
                     return a.blocked_at_unix > b.blocked_at_unix;
                   });
  co_return cache.install(read_at, std::move(*records));
}

}  // namespace

boost::asio::awaitable<Result<void>> tx_db_block_peer(TxDb db, std::string peer_id, std::string source,
                                                      std::optional<std::string> reason) {
  auto job = [record = BlockedPeerRecord{std::move(peer_id), tx_db::unix_now(), std::move(source),
                                         std::move(reason).value_or("")}](platform::store::WriteTxn& txn) {
    return tx_db::upsert_record(txn, record);
  };
  auto written = co_await db.jobs().write(std::move(job));
  // Also after a failure: whether the write landed is not known for sure.
  db.blocked_peers().invalidate();
  co_return written;
}

boost::asio::awaitable<Result<bool>> tx_db_unblock_peer(TxDb db, std::string peer_id) {
  // Looked up and removed in one write transaction.
  auto job = [peer_id = std::move(peer_id)](platform::store::WriteTxn& txn) {
    return tx_db::remove_record<BlockedPeerRecord>(txn, tx_db::key_of(peer_id));
  };
  auto removed = co_await db.jobs().write(std::move(job));
  db.blocked_peers().invalidate();
  co_return removed;
}

boost::asio::awaitable<Result<bool>> tx_db_is_peer_blocked(TxDb db, std::string peer_id) {
  // From memory when the list is held: no store job, no suspension.
  if (auto held = db.blocked_peers().held()) co_return held->peer_ids.contains(peer_id);
  auto snapshot = co_await blocked_snapshot(db);
  if (!snapshot) {
    platform::core::console::err("⚠️ Blocked-peer check failed for " + peer_id +
                                 ", refusing the peer: " + snapshot.error());
    co_return true;
  }
  co_return (*snapshot)->peer_ids.contains(peer_id);
}

boost::asio::awaitable<Result<std::vector<BlockedPeerRecord>>> tx_db_list_blocked_peers(TxDb db) {
  auto snapshot = co_await blocked_snapshot(std::move(db));
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  co_return (*snapshot)->newest_first;
}

void tx_db_forget_blocked_peers(const TxDb& db) {
  db.blocked_peers().invalidate();
}

}  // namespace zurera
