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

  std::mutex readers_mutex;
  std::vector<std::unique_ptr<Connection>> idle_readers;

  Result<std::unique_ptr<Connection>> take_reader();
  void return_reader(std::unique_ptr<Connection> reader);
};

}  // namespace zurera::platform::store::detail
