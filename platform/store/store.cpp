#include "platform/store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/store/detail/state.hpp"

namespace zurera::platform::store {

namespace detail {

Result<std::unique_ptr<Connection>> StoreState::take_reader() {
  {
    std::lock_guard lock(readers_mutex);
    if (!idle_readers.empty()) {
      auto reader = std::move(idle_readers.back());
      idle_readers.pop_back();
      return reader;
    }
  }
  auto reader = Connection::open(path, SQLITE_OPEN_READWRITE, static_cast<int>(options.busy_timeout.count()));
  if (!reader) return reader;
  // Readers never write, by construction; the pragma makes that a rule.
  auto query_only = (*reader)->exec("PRAGMA query_only = ON", "open reader");
  if (!query_only) return std::unexpected(query_only.error());
  return reader;
}

void StoreState::return_reader(std::unique_ptr<Connection> reader) {
  std::lock_guard lock(readers_mutex);
  if (idle_readers.size() < options.idle_readers) idle_readers.push_back(std::move(reader));
}

}  // namespace detail

namespace {

// Creates the file for the owner only when missing, and takes every other
// permission away from one that exists.
Result<void> restrict_to_owner(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open " + path.string() + ": " + std::strerror(errno));
  int rc = ::fchmod(fd, 0600);
  int saved = errno;
  ::close(fd);
  if (rc != 0) return fail("chmod " + path.string() + ": " + std::strerror(saved));
  return {};
}

}  // namespace

Result<Store> Store::open(const std::filesystem::path& path, const OpenOptions& options) {
  if (options.owner_only) {
    auto restricted = restrict_to_owner(path);
    if (!restricted) return std::unexpected(restricted.error());
  }
  auto state = std::make_shared<detail::StoreState>();
  state->path = path;
  state->options = options;
  auto writer = detail::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                         static_cast<int>(options.busy_timeout.count()));
  if (!writer) return std::unexpected(writer.error());
  state->writer = std::move(*writer);
  // Setting the journal mode reads the file header, so a file that is not a
  // database fails here. Full sync: a committed write survives a power cut.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"}) {
    auto done = state->writer->exec(pragma, "open " + path.string());
    if (!done) return std::unexpected(done.error());
  }
  return Store(std::move(state));
}

Result<ReadTxn> Store::begin_read() const {
  auto reader = state_->take_reader();
  if (!reader) return std::unexpected(reader.error());
  // BEGIN is deferred; the first read fixes the snapshot, so read now.
  auto begun = (*reader)->run("BEGIN", "begin read");
  if (!begun) return std::unexpected(begun.error());
  {
    auto snapshot = (*reader)->statement("SELECT count(*) FROM sqlite_schema", "begin read");
    if (!snapshot) return std::unexpected(snapshot.error());
    auto row = snapshot->next_row();
    if (!row) return std::unexpected(row.error());
  }
  return ReadTxn(state_, std::move(*reader));
}

Result<WriteTxn> Store::begin_write(WriteSync sync) const {
  std::unique_lock lock(state_->write_mutex, std::defer_lock);
  // Against the system clock: libstdc++ waits for it with pthread_mutex_timedlock,
  // which ThreadSanitizer sees, where a steady-clock wait (pthread_mutex_clocklock)
  // is invisible to it and every access under the lock looks like a race.
  if (!lock.try_lock_until(std::chrono::system_clock::now() + state_->options.busy_timeout)) {
    return fail("begin write: another write transaction is still open");
  }
  // The levels hold for the connection until changed, and only outside a
  // transaction: each write sets the ones it asks for. A commit that does not
  // wait for the disk leaves the checkpoint (which does) to sync_log().
  const bool syncs = sync == WriteSync::disk;
  if (state_->writer_syncs != syncs) {
    auto set = state_->writer->exec(syncs ? "PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = 1000"
                                          : "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0",
                                    "begin write");
    if (!set) return std::unexpected(set.error());
    state_->writer_syncs = syncs;
  }
  auto begun = state_->writer->run("BEGIN IMMEDIATE", "begin write");
  if (!begun) return std::unexpected(begun.error());
  return WriteTxn(state_, std::move(lock));
}

Result<void> Store::sync_log() const {
  std::lock_guard lock(state_->syncer_mutex);
  const std::string log = state_->path.string() + "-wal";
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return fail("sync " + log + ": " + std::strerror(errno));
  if (fd >= 0) {
    const int synced = ::fdatasync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0) return fail("sync " + log + ": " + std::strerror(error));
  }
  // Copying the log into the file here, beside the writer, keeps the log
  // short, so that the writer's own checkpoints (with their disk syncs) find
  // little or nothing to do.
  if (!state_->syncer) {
    auto syncer = detail::Connection::open(state_->path, SQLITE_OPEN_READWRITE,
                                           static_cast<int>(state_->options.busy_timeout.count()));
    if (!syncer) return std::unexpected(syncer.error());
    state_->syncer = std::move(*syncer);
  }
  return state_->syncer->exec("PRAGMA wal_checkpoint(PASSIVE)", "checkpoint " + state_->path.string());
}

const std::filesystem::path& Store::path() const {
  return state_->path;
}

}  // namespace zurera::platform::store
