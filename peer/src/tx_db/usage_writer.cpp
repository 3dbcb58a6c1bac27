#include "tx_db/usage_writer.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "platform/core/console.hpp"
#include "platform/json/uuid.hpp"
#include "tx_db/transactions.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;
using Clock = std::chrono::steady_clock;

namespace tx_db {

// A coroutine waiting for a flush. The writer's thread wakes it with a send
// after every commit; a wake that comes before the wait stays in the channel,
// so none is lost.
struct UsageWaiter {
  explicit UsageWaiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

}  // namespace tx_db

std::string new_local_request_id() {
  return "local-" + platform::json::Uuid::time_ordered_v7().to_string();
}

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kErrorPrefix = "tx_db local inference record error: ";
constexpr std::string_view kRemoteErrorPrefix = "tx_db record error: ";
constexpr std::string_view kNoRoom = "usage queue full, not recorded";

// Until the waiter is woken or the deadline passes.
asio::awaitable<void> wait_until(tx_db::UsageWaiter& waiter, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto woken = waiter.wake.async_receive(kUseTuple);
  auto expired = timer.async_wait(kUseTuple);
  co_await (std::move(woken) || std::move(expired));
}

// Records that will not reach the store, in enough detail to account for them by hand.
void give_up(std::string_view why, const std::vector<RemoteUsageRecord>& records) {
  for (const auto& record : records) {
    const auto prefix = record.kind == UsageRecordKind::local ? kErrorPrefix : kRemoteErrorPrefix;
    console::err(std::string(prefix) + std::string(why) + ": " + record.req_id + " (model " + record.model +
                 ", tokens " + std::to_string(record.usage.prompt_tokens) + "/" +
                 std::to_string(record.usage.completion_tokens) + "/" +
                 std::to_string(record.usage.total_tokens) + ", at " + std::to_string(record.now) + ")");
  }
}

}  // namespace

// A flush waiting in the writer's list for as long as this lives; made under
// the writer's lock, dropped outside it (it takes the lock to leave the list).
class UsageWriter::Registration {
 public:
  Registration(UsageWriter& writer, std::shared_ptr<tx_db::UsageWaiter> waiter)
      : writer_(writer), waiter_(std::move(waiter)) {
    writer_.flush_waiters_.push_back(waiter_);
  }
  ~Registration() {
    std::lock_guard lock(writer_.mutex_);
    std::erase(writer_.flush_waiters_, waiter_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  UsageWriter& writer_;
  std::shared_ptr<tx_db::UsageWaiter> waiter_;
};

UsageWriter::UsageWriter(platform::store::Store store, UsageWriterLimits limits)
    : store_(std::move(store)), limits_(limits) {
  // The queue and the batch trade buffers at every commit: queueing never allocates.
  queue_.reserve(limits_.capacity);
  sync_thread_ = std::thread([this] { run_sync(); });
  thread_ = std::thread([this] { run(); });
}

UsageWriter::~UsageWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Every commit is made: the last one goes on the disk before the writer is gone.
  {
    std::lock_guard lock(mutex_);
    sync_stopping_ = true;
  }
  sync_work_.notify_all();
  if (sync_thread_.joinable()) sync_thread_.join();
}

bool UsageWriter::try_push(LocalUsageRecord&& record) {
  std::unique_lock lock(mutex_);
  if (stopping_ || !waiting_.empty() || queue_.size() >= limits_.capacity) return false;
  Queued queued = compact_locked(Source{std::move(record.peer_id), std::move(record.model), {}, {}},
                                 std::move(record.req_id), UsageRecordKind::local, record.usage, record.now);
  queue_locked(queued);
  wake_idle(lock);
  return true;
}

void UsageWriter::push(LocalUsageRecord record, std::chrono::milliseconds wait) {
  push_queued(Source{std::move(record.peer_id), std::move(record.model), {}, {}}, std::move(record.req_id),
              UsageRecordKind::local, record.usage, record.now, wait);
}

void UsageWriter::push(RemoteUsageRecord record, std::chrono::milliseconds wait) {
  push_queued(Source{std::move(record.peer_id), std::move(record.model), std::move(record.remote_peer_id),
                     std::move(record.role)},
              std::move(record.req_id), record.kind, record.usage, record.now, wait);
}

void UsageWriter::push_queued(Source&& source, std::string&& req_id, UsageRecordKind kind, TokenUsage usage,
                              std::uint64_t now, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    ++stats_.given_up;
    lock.unlock();
    give_up("usage writer closed, not recorded",
            {RemoteUsageRecord{kind, std::move(req_id), std::move(source.role), std::move(source.peer_id),
                               std::move(source.remote_peer_id), std::move(source.model), usage, now}});
    return;
  }
  Queued queued = compact_locked(std::move(source), std::move(req_id), kind, usage, now);
  if (!queue_locked(queued))
    waiting_.push_back(Waiting{std::move(queued), Clock::now() + wait, handed_over_++});
  wake_idle(lock);
}

bool UsageWriter::has_room() const {
  std::lock_guard lock(mutex_);
  return !stopping_ && waiting_.empty() && queue_.size() < limits_.capacity;
}

UsageWriter::Queued UsageWriter::compact_locked(Source&& source, std::string&& req_id, UsageRecordKind kind,
                                                TokenUsage usage, std::uint64_t now) {
  // With nothing held the sources are free to go: they never pile up.
  if (first_unsettled_locked() == handed_over_) sources_.clear();
  auto found = std::find(sources_.rbegin(), sources_.rend(), source);
  std::size_t index = static_cast<std::size_t>(sources_.rend() - found) - 1;
  if (found == sources_.rend()) {
    index = sources_.size();
    sources_.push_back(std::move(source));
  }
  return Queued{std::move(req_id), static_cast<std::uint32_t>(index), kind, usage, now};
}

RemoteUsageRecord UsageWriter::expand(Queued record, const Sources& sources) {
  const Source& source = sources.at(record.source);
  const bool local = record.kind == UsageRecordKind::local;
  return RemoteUsageRecord{record.kind,
                           std::move(record.req_id),
                           source.role,
                           source.peer_id,
                           local ? source.peer_id : source.remote_peer_id,
                           source.model,
                           record.usage,
                           record.now};
}

bool UsageWriter::queue_locked(Queued& record) {
  // Records that wait for room go first.
  if (!waiting_.empty() || queue_.size() >= limits_.capacity) return false;
  if (queue_.empty()) queue_first_ = handed_over_;
  queue_.push_back(std::move(record));
  ++handed_over_;
  return true;
}

void UsageWriter::wake_idle(std::unique_lock<std::mutex>& lock) {
  // A busy writer looks at the queue again after its commit; only an idle one needs a wake.
  const bool wake = std::exchange(idle_, false);
  lock.unlock();
  if (wake) work_.notify_one();
}

asio::awaitable<bool> UsageWriter::flush(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  const auto executor = co_await asio::this_coro::executor;
  std::uint64_t target = 0;
  {
    std::lock_guard lock(mutex_);
    target = handed_over_;
  }
  for (;;) {
    auto waiter = std::make_shared<tx_db::UsageWaiter>(executor);
    std::optional<Registration> registered;
    {
      std::lock_guard lock(mutex_);
      if (first_unsettled_locked() >= target) co_return true;
      if (Clock::now() >= deadline) co_return false;
      registered.emplace(*this, waiter);
    }
    co_await wait_until(*waiter, deadline);
  }
}

UsageWriterStats UsageWriter::stats() const {
  std::lock_guard lock(mutex_);
  UsageWriterStats now = stats_;
  now.waiting = waiting_.size();
  return now;
}

std::uint64_t UsageWriter::first_unsettled_locked() const {
  if (batch_size_ != 0) return batch_first_;
  if (!queue_.empty()) return queue_first_;
  if (!waiting_.empty()) return waiting_.front().position;
  return handed_over_;
}

std::vector<RemoteUsageRecord> UsageWriter::admit_waiting_locked(Clock::time_point now) {
  while (!waiting_.empty() && queue_.size() < limits_.capacity) {
    if (queue_.empty()) queue_first_ = waiting_.front().position;
    queue_.push_back(std::move(waiting_.front().record));
    waiting_.pop_front();
  }
  std::vector<RemoteUsageRecord> overdue;
  std::erase_if(waiting_, [&](Waiting& w) {
    if (w.deadline > now) return false;
    overdue.push_back(expand(std::move(w.record), sources_));
    return true;
  });
  stats_.given_up += overdue.size();
  return overdue;
}

void UsageWriter::run() {
  pthread_setname_np(pthread_self(), "usage-writer");
  std::vector<Queued> batch;
  batch.reserve(limits_.capacity);
  Sources sources;
  std::unique_lock lock(mutex_);
  for (;;) {
    // After a commit the writer lingers a moment and then looks at the queue
    // by itself; only one that found nothing sleeps until a record wakes it.
    // A steady flow of records thus costs the request path no wake-up call.
    if (queue_.empty() && waiting_.empty() && !stopping_) {
      work_.wait_for(lock, kUsageLinger, [this] { return stopping_; });
    }
    if (queue_.empty() && waiting_.empty() && !stopping_) {
      idle_ = true;
      work_.wait(lock, [this] { return !queue_.empty() || !waiting_.empty() || stopping_; });
      idle_ = false;
    }
    if (queue_.empty() && waiting_.empty()) return;  // stopping, and everything is settled
    if (queue_.empty()) {
      auto overdue = admit_waiting_locked(Clock::now());
      lock.unlock();
      give_up(kNoRoom, overdue);
      lock.lock();
      continue;
    }
    batch.swap(queue_);
    sources = sources_;
    batch_first_ = queue_first_;
    batch_size_ = batch.size();
    // The queue is free again: the records waiting for room come in.
    auto overdue = admit_waiting_locked(Clock::now());
    lock.unlock();
    give_up(kNoRoom, overdue);
    for (Queued& record : batch) {
      if (record.req_id.empty() && record.kind == UsageRecordKind::local)
        record.req_id = new_local_request_id();
    }
    const std::size_t committed = commit(batch, sources);
    if (committed < batch.size()) {
      std::vector<RemoteUsageRecord> lost;
      for (std::size_t i = committed; i < batch.size(); ++i)
        lost.push_back(expand(std::move(batch[i]), sources));
      give_up("not recorded at close", lost);
    }
    lock.lock();
    stats_.given_up += batch.size() - committed;
    batch_size_ = 0;
    batch.clear();
    for (const auto& waiter : flush_waiters_) (void)waiter->wake.try_send(boost::system::error_code());
  }
}

void UsageWriter::settle_committed(std::size_t count) {
  std::lock_guard lock(mutex_);
  ++stats_.commits;
  stats_.records += count;
  stats_.largest_commit = std::max(stats_.largest_commit, count);
  batch_first_ += count;
  batch_size_ -= count;
  if (!std::exchange(log_unsynced_, true)) sync_work_.notify_one();
  // A flush waits for these records only: it may be over now.
  for (const auto& waiter : flush_waiters_) (void)waiter->wake.try_send(boost::system::error_code());
}

void UsageWriter::run_sync() {
  pthread_setname_np(pthread_self(), "usage-sync");
  bool failing = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    sync_work_.wait(lock, [this] { return log_unsynced_ || sync_stopping_; });
    if (!log_unsynced_) return;  // stopping, and everything is on the disk
    log_unsynced_ = false;
    lock.unlock();
    // One sync covers every commit made before it; those made during it set
    // the flag again for the next.
    auto synced = store_.sync_log();
    if (!synced && !std::exchange(failing, true))
      console::err(std::string(kRemoteErrorPrefix) + synced.error());
    if (synced) failing = false;
    lock.lock();
  }
}

std::size_t UsageWriter::slice_records() const {
  const auto pace = std::max(pace_, std::chrono::nanoseconds(1));
  const auto fits = static_cast<std::size_t>(std::chrono::nanoseconds(limits_.commit_slice) / pace);
  return std::max(fits, kUsageSliceFloor);
}

std::size_t UsageWriter::commit(const std::vector<Queued>& batch, const Sources& sources) {
  const std::span<const Queued> all(batch);
  auto pause = limits_.first_retry;
  std::size_t done = 0;
  std::size_t size = batch.size();  // records the next try writes
  while (done < batch.size()) {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = stopping_;
    }
    const std::size_t count = std::min({size, batch.size() - done, slice_records()});
    auto written = write(all.subspan(done, count), sources);
    if (written) {
      pace_ = *written / count;
      done += count;
      settle_committed(count);
      // It fitted: the next try may be larger again.
      size = std::min(size * 2, batch.size());
      pause = limits_.first_retry;
      continue;
    }
    // One line per burst of failures: a full disk fails every try alike.
    if (!std::exchange(failing_, true)) {
      const bool local = std::any_of(batch.begin(), batch.end(), [](const Queued& record) {
        return record.kind == UsageRecordKind::local;
      });
      console::err(std::string(local ? kErrorPrefix : kRemoteErrorPrefix) + written.error());
    }
    std::unique_lock lock(mutex_);
    ++stats_.failed_commits;
    // Less room than the commit needed (a disk nearly full) may still hold a
    // smaller one: try one half the size at once.
    if (count > 1) {
      size = count / 2;
      continue;
    }
    if (last) return done;
    work_.wait_for(lock, pause, [this] { return stopping_; });
    pause = std::min(pause * 2, limits_.longest_retry);
    // No room comes while the store fails: the records whose wait ran out go.
    auto overdue = admit_waiting_locked(Clock::now());
    lock.unlock();
    give_up(kNoRoom, overdue);
  }
  failing_ = false;
  return done;
}

Result<std::chrono::nanoseconds> UsageWriter::write(std::span<const Queued> batch,
                                                    const Sources& sources) const {
  try {
    // Each peer is touched with the time of its first record and then of its
    // last: what touching it for every record in turn leaves behind. (A usage
    // report touches its two sides itself, as it merges into the stored record.)
    struct Touch {
      const std::string* peer_id;
      std::uint64_t first;
      std::uint64_t last;
    };
    std::vector<Touch> touches;
    auto touch = [&](const std::string& peer_id, std::uint64_t now) {
      if (peer_id.empty()) return;
      auto found =
          std::find_if(touches.begin(), touches.end(), [&](const Touch& t) { return *t.peer_id == peer_id; });
      if (found == touches.end()) {
        touches.push_back(Touch{&peer_id, now, now});
      } else {
        found->last = now;
      }
    };
    // In key order the inserts of one commit walk each table's pages once
    // instead of jumping about; records with the same id keep their order.
    std::vector<const Queued*> in_key_order;
    in_key_order.reserve(batch.size());
    for (const auto& record : batch) {
      in_key_order.push_back(&record);
      const Source& source = sources.at(record.source);
      if (record.kind == UsageRecordKind::usage_report) continue;
      touch(source.peer_id, record.now);
      if (record.kind == UsageRecordKind::swarm) touch(source.remote_peer_id, record.now);
    }
    std::stable_sort(in_key_order.begin(), in_key_order.end(),
                     [](const Queued* a, const Queued* b) { return a->req_id < b->req_id; });

    auto txn = store_.begin_write(platform::store::WriteSync::file);
    if (!txn) return std::unexpected(std::move(txn.error()));
    // The pace counts the writing only, not the wait for the store's writer.
    const auto began = Clock::now();
    for (const auto& t : touches) {
      auto touched = tx_db::touch_peer_record(*txn, *t.peer_id, t.first);
      if (touched && t.last != t.first) touched = tx_db::touch_peer_record(*txn, *t.peer_id, t.last);
      if (!touched) return std::unexpected(std::move(touched.error()));
    }
    for (const Queued* record : in_key_order) {
      const Source& source = sources.at(record->source);
      const TokenUsage& usage = record->usage;
      Result<void> written;
      switch (record->kind) {
        case UsageRecordKind::local:
          written = tx_db::upsert_transaction(
              *txn, tx_db::local_inference_record(record->now, record->req_id, source.peer_id, source.model,
                                                  usage.prompt_tokens, usage.completion_tokens,
                                                  usage.total_tokens));
          break;
        case UsageRecordKind::swarm:
          written = tx_db::upsert_transaction(
              *txn, tx_db::swarm_transaction_record(record->now, record->req_id, source.role, source.peer_id,
                                                    source.remote_peer_id, source.model, usage.prompt_tokens,
                                                    usage.completion_tokens, usage.total_tokens));
          break;
        case UsageRecordKind::usage_report:
          written = tx_db::record_usage_report(*txn, record->now, record->req_id, source.role, source.peer_id,
                                               source.remote_peer_id, source.model, usage.prompt_tokens,
                                               usage.completion_tokens, usage.total_tokens);
          break;
      }
      if (!written) return std::unexpected(std::move(written.error()));
    }
    const auto writing = Clock::now() - began;
    auto committed = txn->commit();
    if (!committed) return std::unexpected(std::move(committed.error()));
    return writing;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("store job failed: ") + e.what());
  }
}

}  // namespace zurera
