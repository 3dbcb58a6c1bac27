#pragma once
// The configuration shared by the peer's tasks and handlers. Readers copy out
// what they need under the read lock. Writers either change the record under
// the write lock (update) or commit a changed copy: the copy is saved with no
// lock held, and only a saved copy replaces the record, so the file and the
// memory never disagree and readers never wait on the disk. The locks are the
// type's own: nobody takes them by hand, and none is held across a suspension
// point.
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "config/client_config.hpp"
#include "config/client_config_file.hpp"
#include "platform/core/result.hpp"

namespace zurera {

class SharedClientConfig {
 public:
  SharedClientConfig() = default;
  explicit SharedClientConfig(ClientConfig initial) : config_(std::move(initial)) {}

  // Runs fn(const ClientConfig&) under the read lock and returns its result.
  // fn must not wait, suspend or take another lock.
  template <typename F>
  auto read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(std::as_const(config_));
  }

  // Runs fn(ClientConfig&) under the write lock and returns its result. The
  // same rules as read.
  // Waits for a commit in progress.
  template <typename F>
  auto update(F&& fn) {
    std::lock_guard turn(writer_);
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(config_);
  }

  using Saver = std::function<Result<void>(const ClientConfig&)>;

  // Runs change(ClientConfig&) on a copy of the record; when it returns true
  // the copy is saved (save_client_config unless another saver is given) and
  // then becomes the record. Answers the committed record, none when change
  // declined, or the save's error (the record is then unchanged). Writers are
  // serialised, so no commit saves a copy that another writer has overtaken.
  // The save blocks the calling thread: coroutines run commit on a blocking pool.
  template <typename F>
  Result<std::optional<ClientConfig>> commit(F&& change, const Saver& save = save_client_config) {
    std::lock_guard turn(writer_);
    ClientConfig copy = snapshot();
    if (!std::forward<F>(change)(copy)) return std::optional<ClientConfig>();
    if (auto saved = save(copy); !saved) return fail(std::move(saved.error()));
    {
      std::unique_lock lock(mutex_);
      config_ = copy;
    }
    return std::optional<ClientConfig>(std::move(copy));
  }

  // A copy of the whole record.
  ClientConfig snapshot() const {
    return read([](const ClientConfig& current) { return current; });
  }

 private:
  // Read and written only under mutex_, through read, update and commit.
  ClientConfig config_;
  mutable std::shared_mutex mutex_;
  // Held by one writer at a time, from its copy to its install.
  std::mutex writer_;
};

}  // namespace zurera
