/*
 * Opens the transaction database and builds the shared handle over it. Both open functions first
 * prepare the file and its tables, then wrap the store in a job runner, with its own four threads
 * or the caller's executor. An error at any of these steps is returned and no handle is made.
 */
#include "tx_db/tx_db.hpp"

#include <system_error>

#include "tx_db/blocked_peer_cache.hpp"
#include "tx_db/key_file.hpp"
#include "tx_db/models.hpp"
#include "tx_db/room_key_memo.hpp"
#include "tx_db/usage_writer.hpp"

namespace zurera {

namespace {

// Blocking-pool threads of a database that brings its own pool.
constexpr std::size_t kOwnPoolThreads = 4;

Result<platform::store::Store> open_store(const std::string& path) {
  const std::filesystem::path file(path);
  // A bare name such as "tx.db" has no parent, so there is no directory to create.
  if (file.has_parent_path() && !file.parent_path().empty()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail("create directory " + file.parent_path().string() + ": " + ec.message());
  }
  platform::store::OpenOptions options;
  options.owner_only = true;
  auto store = platform::store::Store::open(file, options);
  if (!store) return store;
  // Every table in one transaction: a new file costs one commit, not one per table.
  auto txn = store->begin_write();
  if (!txn) return std::unexpected(std::move(txn.error()));
  // Holds the first error: after it the remaining tables and the commit are skipped, and that
  // error is returned.
  Result<void> made;
  for (const auto& model : define_tx_db_models()) {
    if (made) made = txn->ensure_table(model.primary.table, platform::store::TableKind::map);
    for (const auto& index : model.secondary) {
      if (made) made = txn->ensure_table(index.table, platform::store::TableKind::multimap);
    }
  }
  if (made) made = txn->commit();
  if (!made) return std::unexpected(std::move(made.error()));
  return store;
}

std::filesystem::path key_file_beside(const std::string& path) {
  // The suffix is appended, not swapped for the extension: "data/tx.db" gives "data/tx.db.key".
  return std::filesystem::path(path + kTxDbKeyFileSuffix);
}

}  // namespace

// jobs_ must stay declared before usage_writer_, whose initializer reads the store from it;
// constructing the writer already starts its threads.
TxDb::TxDb(platform::store::AsyncStore jobs, std::filesystem::path key_file)
    : jobs_(std::move(jobs)),
      key_file_(std::make_shared<tx_db::KeyFile>(std::move(key_file))),
      blocked_peers_(std::make_shared<tx_db::BlockedPeerCache>()),
      room_keys_(std::make_shared<tx_db::RoomKeyMemo>()),
      usage_writer_(std::make_shared<UsageWriter>(jobs_.store())) {}

Result<TxDb> open_tx_db_at(const std::string& path) {
  auto store = open_store(path);
  if (!store) return std::unexpected(std::move(store.error()));
  return TxDb(platform::store::AsyncStore(std::move(*store), kOwnPoolThreads), key_file_beside(path));
}

Result<TxDb> open_tx_db_at(const std::string& path, boost::asio::any_io_executor pool) {
  auto store = open_store(path);
  if (!store) return std::unexpected(std::move(store.error()));
  return TxDb(platform::store::AsyncStore(std::move(*store), std::move(pool)), key_file_beside(path));
}

}  // namespace zurera
