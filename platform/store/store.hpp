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
  Result<WriteTxn> begin_write() const;

  const std::filesystem::path& path() const;

 private:
  explicit Store(std::shared_ptr<detail::StoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StoreState> state_;
};

}  // namespace zurera::platform::store
