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

Result<WriteTxn> Store::begin_write() const {
  std::unique_lock lock(state_->write_mutex, std::defer_lock);
  // Against the system clock: libstdc++ waits for it with pthread_mutex_timedlock,
  // which ThreadSanitizer sees, where a steady-clock wait (pthread_mutex_clocklock)
  // is invisible to it and every access under the lock looks like a race.
  if (!lock.try_lock_until(std::chrono::system_clock::now() + state_->options.busy_timeout)) {
    return fail("begin write: another write transaction is still open");
  }
  auto begun = state_->writer->run("BEGIN IMMEDIATE", "begin write");
  if (!begun) return std::unexpected(begun.error());
  return WriteTxn(state_, std::move(lock));
}

const std::filesystem::path& Store::path() const {
  return state_->path;
}

}  // namespace zurera::platform::store
