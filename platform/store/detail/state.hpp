#pragma once
// What every handle and transaction of one open store shares.
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/store/detail/connection.hpp"
#include "platform/store/store.hpp"

namespace zurera::platform::store::detail {

struct StoreState {
  std::filesystem::path path;
  OpenOptions options;

  // The writer connection, used only by the holder of write_mutex.
  std::timed_mutex write_mutex;
  std::unique_ptr<Connection> writer;
  bool writer_syncs = true;  // the writer's commits wait for the disk (synchronous = FULL)

  // The connection that syncs the log and checkpoints it (sync_log), made at its first use.
  std::mutex syncer_mutex;
  std::unique_ptr<Connection> syncer;

  std::mutex readers_mutex;
  std::vector<std::unique_ptr<Connection>> idle_readers;

  Result<std::unique_ptr<Connection>> take_reader();
  void return_reader(std::unique_ptr<Connection> reader);
};

}  // namespace zurera::platform::store::detail
