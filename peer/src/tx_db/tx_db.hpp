#pragma once
// The transaction database: where its file lies, how it opens (creating the
// file and any missing table), and TxDb, the shared handle through which every
// store operation runs. Operations are free functions named tx_db_* that take
// the handle first; the asynchronous ones run one job each on the handle's
// blocking pool.
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/result.hpp"
#include "platform/store/async_store.hpp"

namespace zurera {

// The at-rest secret of the server secrets lies beside the database under the
// database's file name with this suffix.
inline constexpr const char* kTxDbKeyFileSuffix = ".key";

namespace tx_db {
class BlockedPeerCache;
class KeyFile;
class RoomKeyMemo;
}  // namespace tx_db

class UsageWriter;

// A copy shares the same open store and its usage writer; both close when the
// last holder goes (the writer first, committing what is still queued).
class TxDb {
 public:
  TxDb(platform::store::AsyncStore jobs, std::filesystem::path key_file);

  const platform::store::Store& store() const { return jobs_.store(); }
  const platform::store::AsyncStore& jobs() const { return jobs_; }
  const std::filesystem::path& path() const { return jobs_.store().path(); }

  // The key file: the random secret mixed into the at-rest key of the server
  // secrets, created on first use, owner-only. Jobs hold this rather than a TxDb: a job must never be the
  // last holder of the database, whose own pool cannot be joined from one of its threads.
  const std::shared_ptr<tx_db::KeyFile>& key_file() const { return key_file_; }

  // The queue and committing thread of the transaction records (usage_writer.hpp).
  UsageWriter& usage_writer() const { return *usage_writer_; }

  // The blocked-peer list in memory (blocked_peer_cache.hpp).
  tx_db::BlockedPeerCache& blocked_peers() const { return *blocked_peers_; }
  // The room key records known to be stored (room_key_memo.hpp).
  tx_db::RoomKeyMemo& room_keys() const { return *room_keys_; }

 private:
  platform::store::AsyncStore jobs_;
  std::shared_ptr<tx_db::KeyFile> key_file_;
  std::shared_ptr<tx_db::BlockedPeerCache> blocked_peers_;
  std::shared_ptr<tx_db::RoomKeyMemo> room_keys_;
  std::shared_ptr<UsageWriter> usage_writer_;  // last: it goes first
};

// Creates the missing directories, opens or creates the file (owner-only) and
// every missing table of the model set (one write transaction per model).
// Jobs run on a pool of the handle's own unless a pool executor is given.
Result<TxDb> open_tx_db_at(const std::string& path);
Result<TxDb> open_tx_db_at(const std::string& path, boost::asio::any_io_executor pool);

}  // namespace zurera
