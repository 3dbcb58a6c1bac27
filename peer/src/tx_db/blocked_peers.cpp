#include "tx_db/blocked_peers.hpp"

#include <algorithm>

#include "platform/core/console.hpp"
#include "tx_db/clock.hpp"
#include "tx_db/table_ops.hpp"

namespace zurera {

boost::asio::awaitable<Result<void>> tx_db_block_peer(TxDb db, std::string peer_id, std::string source,
                                                      std::optional<std::string> reason) {
  auto job = [record = BlockedPeerRecord{std::move(peer_id), tx_db::unix_now(), std::move(source),
                                         std::move(reason).value_or("")}](platform::store::WriteTxn& txn) {
    return tx_db::upsert_record(txn, record);
  };
  co_return co_await db.jobs().write(std::move(job));
}

boost::asio::awaitable<Result<bool>> tx_db_unblock_peer(TxDb db, std::string peer_id) {
  // Looked up and removed in one write transaction.
  auto job = [peer_id = std::move(peer_id)](platform::store::WriteTxn& txn) {
    return tx_db::remove_record<BlockedPeerRecord>(txn, tx_db::key_of(peer_id));
  };
  co_return co_await db.jobs().write(std::move(job));
}

boost::asio::awaitable<Result<bool>> tx_db_is_peer_blocked(TxDb db, std::string peer_id) {
  auto job = [peer_id](platform::store::ReadTxn& txn) -> Result<bool> {
    auto stored = tx_db::get_record<BlockedPeerRecord>(txn, tx_db::key_of(peer_id));
    if (!stored) return std::unexpected(std::move(stored.error()));
    return stored->has_value();
  };
  auto blocked = co_await db.jobs().read(std::move(job));
  if (!blocked) {
    platform::core::console::err("⚠️ Blocked-peer check failed for " + peer_id + ", refusing the peer: " +
                                 blocked.error());
    co_return true;
  }
  co_return *blocked;
}

boost::asio::awaitable<Result<std::vector<BlockedPeerRecord>>> tx_db_list_blocked_peers(TxDb db) {
  auto job = [](platform::store::ReadTxn& txn) { return tx_db::list_records<BlockedPeerRecord>(txn); };
  auto records = co_await db.jobs().read(std::move(job));
  if (records) {
    std::stable_sort(records->begin(), records->end(), [](const BlockedPeerRecord& a, const BlockedPeerRecord& b) {
      return a.blocked_at_unix > b.blocked_at_unix;
    });
  }
  co_return records;
}

}  // namespace zurera
