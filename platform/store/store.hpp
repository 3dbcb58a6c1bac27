#pragma once
// An SQLite file of named byte tables (WAL journal, WITHOUT ROWID tables with
// BLOB keys). One write transaction at a time beside any number of readers.
// The handle is cheap to copy; copies share the open file, which closes when
// the last handle and transaction are gone.
//
// Everything here blocks: from a coroutine, go through AsyncStore.
#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/core/result.hpp"
#include "platform/store/txn.hpp"

namespace zurera::platform::store {

// When a commit is done.
enum class WriteSync {
  // Once it is on the disk: it survives a power cut.
  disk,
  // Once it is in the file (the write-ahead log): it survives the program's
  // death at once, a power cut only after the next commit that waits for the
  // disk, or sync_log(). Nor does it copy the log into the database file on
  // its own (a checkpoint, which waits for the disk): sync_log() does.
  file,
};

struct OpenOptions {
  // Create the file (and its WAL files) readable by the owner only, and
  // tighten an existing file to that.
  bool owner_only = false;
  // How long a write waits for the writer slot or another process's lock.
  std::chrono::milliseconds busy_timeout{5000};
  // Reader connections kept open between read transactions.
  std::size_t idle_readers = 4;
};

class Store {
 public:
  // Opens the file, creating it when missing (its directory must exist).
  static Result<Store> open(const std::filesystem::path& path, const OpenOptions& options = {});

  Result<ReadTxn> begin_read() const;

  // BEGIN IMMEDIATE: the transaction holds the write lock from the start, so
  // a read-then-write inside it is atomic.
  Result<WriteTxn> begin_write(WriteSync sync = WriteSync::disk) const;

  // Puts what is in the write-ahead log on the disk (commits made with
  // WriteSync::file), then copies what it can of the log into the database
  // file beside the writer (a passive checkpoint); takes no write lock.
  Result<void> sync_log() const;

  const std::filesystem::path& path() const;

 private:
  explicit Store(std::shared_ptr<detail::StoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StoreState> state_;
};

}  // namespace zurera::platform::store
