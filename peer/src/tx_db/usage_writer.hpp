#pragma once
// The usage writer of one open database: the transaction records of answered
// requests queue here ("local" ones of requests that an attached server
// answered; the swarm records of both sides; the usage reports of cluster
// requests), and one thread of the writer's own commits them, all that queued
// since its last commit in one write transaction (group commit). While a
// commit runs new records queue; the next commit takes all of them, so the
// commits grow with the load instead of the fsyncs. Within a commit each
// record is written as its own awaited write would write it, in the order of
// the request ids and, for one id, in the order they were handed over.
//
//  - A record that is answered is lost to a kill -9 until its commit is in
//    the file: that wait is the window, and it is bounded in time. A commit
//    is in the file once written; it does not wait for the disk (the write-
//    ahead log is synced by a thread of its own, one sync for every commit
//    made before it, so a commit is on the disk a sync later), and the next
//    commit starts at once: the disk's pace, which can be hundreds of
//    milliseconds on a busy machine, no longer holds the records back. A
//    commit is bounded in time, not in records: it takes the oldest records
//    of the batch, as many as the writer wrote in kUsageCommitSlice at the
//    pace of its last commit (kUsageSliceFloor at least), and the rest follow
//    in the next commit at once, so on a busy machine a commit holds fewer
//    records rather than taking longer. A flush, and the destructor, wait for
//    the records to be in the file; the destructor also for the last sync.
//    A sync that fails prints "tx_db record error: {}", once a burst.
//  - The queue is bounded. A record that finds it full waits for room, a
//    bounded time, in the writer's waiting room; the caller never waits and
//    nothing is spawned for it. One whose wait runs out is named on stderr.
//  - A failed commit keeps its records. It is tried again at once with half as
//    many (down to one), so that on a disk with little room what fits is
//    written and the rest waits; a batch that fits doubles again. A single
//    record that fails is tried again after a pause that doubles up to a
//    bound. The first failure of a batch prints
//    "tx_db local inference record error: {}" on stderr when the commit held
//    "local" records, else "tx_db record error: {}"; the rest of the burst is
//    quiet.
//  - has_room says whether a record handed over now would be queued at once;
//    the proxy refuses model requests while it would not, rather than answer
//    them and lose their records.
//  - After a commit the writer lingers 5 ms before it looks at the queue by
//    itself; only a writer that found nothing is woken by the next record.
//  - flush waits (bounded) until every record handed over before it is committed.
//  - The destructor commits what is still queued or waiting (one last try) and
//    names on stderr every record it could not write.
//  - Queued records are compact: the peer ids and models, few and repeated,
//    are kept once each, and a record handed over without a request id gets
//    its fresh one when it is written. A full queue holds about 2 MB.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/store/store.hpp"
#include "tx_db/token_usage.hpp"

namespace zurera {

// One "local" transaction as the request path hands it over.
struct LocalUsageRecord {
  std::string req_id;   // "local-{uuid}"; empty: the writer makes a fresh one (new_local_request_id)
  std::string peer_id;  // this peer's own id: consumer, provider and counterparty
  std::string model;
  TokenUsage usage;
  std::uint64_t now = 0;  // when the request was answered, UNIX seconds
};

// What a queued record becomes in the store.
enum class UsageRecordKind : std::uint8_t {
  local,         // a "local" transaction (tx_db::record_local_inference)
  swarm,         // a swarm transaction, replaced whole (tx_db::swarm_transaction_record)
  usage_report,  // a usage report merged into the stored record (tx_db::record_usage_report)
};

// A transaction with another peer as the request paths hand it over.
struct RemoteUsageRecord {
  UsageRecordKind kind = UsageRecordKind::swarm;
  std::string req_id;          // stored as it came
  std::string role;            // "provider" or "consumer"
  std::string peer_id;         // this peer's own id
  std::string remote_peer_id;  // the counterparty
  std::string model;
  TokenUsage usage;
  std::uint64_t now = 0;  // when the request was answered, UNIX seconds
};

// "local-" and a time-ordered (version 7) UUID. Transactions are stored by
// request id: ids that rise with time append to the end of the table and its
// indexes, so a commit writes about as many pages as its records fill,
// however large the file. With random ids nearly every record dirtied a page
// of its own in each table, commits slowed as the file grew, and at 10,000
// records a second the writer fell behind within a minute.
std::string new_local_request_id();

// Records the queue holds, which is also the most one commit takes; about
// 2 MB when full.
inline constexpr std::size_t kUsageQueueCapacity = 32768;
// The pauses before a failed commit is tried again: the first, doubled after
// every failure up to the longest (a full disk is not freed in milliseconds,
// and a retry costs a write transaction).
inline constexpr std::chrono::milliseconds kUsageRetryFirst{100};
// How long the writer waits after a commit before it looks for new records by
// itself (rather than being woken for each).
inline constexpr std::chrono::milliseconds kUsageLinger{5};
inline constexpr std::chrono::milliseconds kUsageRetryLongest{5000};
// How long one commit may take to write its records: at most what the writer
// wrote in this time at the pace of its last commit goes into one.
inline constexpr std::chrono::milliseconds kUsageCommitSlice{50};
// A commit may always take this many records, whatever the pace: the pace of
// a commit of a few records is mostly its fixed cost.
inline constexpr std::size_t kUsageSliceFloor = 256;

struct UsageWriterLimits {
  std::size_t capacity = kUsageQueueCapacity;
  std::chrono::milliseconds first_retry = kUsageRetryFirst;
  std::chrono::milliseconds longest_retry = kUsageRetryLongest;
  std::chrono::milliseconds commit_slice = kUsageCommitSlice;
};

struct UsageWriterStats {
  std::uint64_t commits = 0;         // write transactions committed
  std::uint64_t records = 0;         // records committed
  std::uint64_t failed_commits = 0;  // attempts that failed (every retry counts)
  std::uint64_t given_up = 0;        // records named on stderr instead of written
  std::size_t largest_commit = 0;    // records of the largest commit
  std::size_t waiting = 0;           // records waiting for room now
};

namespace tx_db {
struct UsageWaiter;
}

class UsageWriter {
 public:
  explicit UsageWriter(platform::store::Store store, UsageWriterLimits limits = {});
  ~UsageWriter();
  UsageWriter(const UsageWriter&) = delete;
  UsageWriter& operator=(const UsageWriter&) = delete;

  // Queues the record when there is room (and nothing waits before it) and
  // returns true; false, with the record left as it was, otherwise.
  bool try_push(LocalUsageRecord&& record);

  // Queues the record; when the queue is full the record waits for room, at
  // most `wait` (and the commit running when it runs out). Returns at once.
  void push(LocalUsageRecord record, std::chrono::milliseconds wait);
  void push(RemoteUsageRecord record, std::chrono::milliseconds wait);

  // Whether a record handed over now would be queued at once: the queue has
  // room, no record waits for it and the writer is open.
  bool has_room() const;

  // True once every record handed over before the call is committed (or given
  // up); false when `wait` ran out first.
  boost::asio::awaitable<bool> flush(std::chrono::milliseconds wait);

  UsageWriterStats stats() const;

 private:
  using Clock = std::chrono::steady_clock;
  // A record as it queues: its peer ids, model and role are the ones at
  // `source` in sources_; an empty request id of a "local" record is made
  // when the record is written.
  struct Queued {
    std::string req_id;
    std::uint32_t source = 0;
    UsageRecordKind kind = UsageRecordKind::local;
    TokenUsage usage;
    std::uint64_t now = 0;
  };
  struct Source {
    std::string peer_id;
    std::string model;
    std::string remote_peer_id;  // empty for "local" records
    std::string role;            // empty for "local" records
    bool operator==(const Source&) const = default;
  };
  using Sources = std::vector<Source>;
  struct Waiting {
    Queued record;
    Clock::time_point deadline;
    std::uint64_t position = 0;
  };
  class Registration;

  Queued compact_locked(Source&& source, std::string&& req_id, UsageRecordKind kind, TokenUsage usage,
                        std::uint64_t now);
  void push_queued(Source&& source, std::string&& req_id, UsageRecordKind kind, TokenUsage usage,
                   std::uint64_t now, std::chrono::milliseconds wait);
  // Appends the record to the queue when it may go there (moving it) and
  // says whether it did.
  bool queue_locked(Queued& record);
  void wake_idle(std::unique_lock<std::mutex>& lock);
  void run();
  // Commits the batch from its front, in smaller commits while a whole one
  // fails, trying again until all of it lands or the writer stops; the number
  // of records committed (fewer than the batch only when the last try at the
  // stop failed).
  std::size_t commit(const std::vector<Queued>& batch, const Sources& sources);
  // The disk syncs of the commits, on a thread of their own.
  void run_sync();
  // How many records the next commit takes at most, by the pace of the last one.
  std::size_t slice_records() const;
  // The next `count` records of the batch are in: they are settled.
  void settle_committed(std::size_t count);
  // Writes and commits the records; the time their writing took, before the commit.
  Result<std::chrono::nanoseconds> write(std::span<const Queued> batch, const Sources& sources) const;
  // Moves waiting records into the queue while there is room; hands back
  // those that still find none and whose wait has run out.
  std::vector<RemoteUsageRecord> admit_waiting_locked(Clock::time_point now);
  // The record in full (a "local" one with its own id as the remote and no role), for the lines on stderr.
  static RemoteUsageRecord expand(Queued record, const Sources& sources);
  // Records are numbered as they are handed over and pass the waiting room,
  // the queue and the commit in that order: the number of the oldest one
  // still in any of them.
  std::uint64_t first_unsettled_locked() const;

  const platform::store::Store store_;
  const UsageWriterLimits limits_;

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::vector<Queued> queue_;
  std::deque<Waiting> waiting_;
  // The distinct sources of the records held; emptied when
  // every record is settled. The writer commits with a copy.
  Sources sources_;
  bool idle_ = false;              // the thread waits for records
  bool stopping_ = false;          // the destructor runs: commit what is left, then end
  std::uint64_t handed_over_ = 0;  // records ever queued or waiting
  std::uint64_t batch_first_ = 0;  // position of the batch being committed
  std::size_t batch_size_ = 0;     // 0 when no commit runs
  std::uint64_t queue_first_ = 0;  // position of queue_.front()
  bool failing_ = false;           // the writer's own: the last commit failed
  // The writer's own: wall time per record of its last commit, before its sync.
  std::chrono::nanoseconds pace_{std::chrono::microseconds(100)};
  UsageWriterStats stats_;
  std::vector<std::shared_ptr<tx_db::UsageWaiter>> flush_waiters_;
  std::condition_variable sync_work_;
  bool log_unsynced_ = false;   // a commit is in the file and not yet on the disk
  bool sync_stopping_ = false;  // the writer's thread has ended: sync what is left, then end

  std::thread sync_thread_;
  std::thread thread_;  // last: it starts once everything above is in place
};

}  // namespace zurera
