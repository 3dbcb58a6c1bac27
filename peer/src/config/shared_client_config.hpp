#pragma once
// The configuration shared by the peer's tasks and handlers. Readers copy out
// what they need under the read lock; writers change the record and save it
// under the write lock and tell anyone only after. The lock is the type's own:
// nobody takes it by hand, and it is never held across a suspension point.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "config/client_config.hpp"

namespace zurera {

class SharedClientConfig {
 public:
  // Runs fn(const ClientConfig&) under the read lock and returns its result.
  // fn must not wait, suspend or take another lock.
  template <typename F>
  auto read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(std::as_const(config));
  }

  // Runs fn(ClientConfig&) under the write lock and returns its result. The
  // same rules as read.
  template <typename F>
  auto update(F&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(config);
  }

  // A copy of the whole record.
  ClientConfig snapshot() const {
    return read([](const ClientConfig& current) { return current; });
  }

  // The record itself. Touch it directly only while nothing else holds this
  // object (the start-up before sharing it, a test's set-up); every task and
  // handler goes through read and update.
  ClientConfig config;

 private:
  mutable std::shared_mutex mutex_;
};

}  // namespace zurera
