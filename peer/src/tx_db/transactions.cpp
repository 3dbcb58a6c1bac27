/*
 * Builds and stores the local record of each request, from three sources: usage reports between
 * peers, inference run locally, and rows fetched from the lobby. The functions in tx_db work
 * inside a transaction given by the caller or just build a record; the coroutines at the end wrap
 * them for tasks. Local inference and lobby rows go through write_job and wait for its result,
 * whereas usage with a remote peer is pushed to the usage writer's queue. A lobby row is merged
 * with the record already stored under its request id, so that neither source wipes out what only
 * the other knows.
 */
#include "tx_db/transactions.hpp"

#include <algorithm>

#include "tx_db/clock.hpp"
#include "tx_db/table_ops.hpp"
#include "tx_db/usage_writer.hpp"

namespace zurera {

namespace tx_db {

namespace {

struct Sides {
  std::string consumer;
  std::string provider;
};

// Any role other than "consumer" puts the local peer on the provider side.
Sides sides_of(const std::string& role, const std::string& local, const std::string& remote) {
  if (role == "consumer") return {local, remote};
  return {remote, local};
}

// A missing id becomes an empty text, which touch_peer_record passes over without writing.
std::string uuid_text(const std::optional<platform::json::Uuid>& id) {
  return id ? id->to_string() : std::string();
}

// Refreshes the peer records first and the transaction last, within the caller's transaction, and
// stops at the first error. The pointers must stay valid for the call; the callers point into the
// record being written or at their own arguments.
Result<void> write_with_peers(WriteTxn& txn, const PeerTransaction& record, std::uint64_t now,
                              const std::vector<const std::string*>& peers) {
  for (const std::string* peer : peers) {
    auto touched = touch_peer_record(txn, *peer, now);
    if (!touched) return touched;
  }
  return upsert_transaction(txn, record);
}

}  // namespace

// Writes the peer with now in both time fields, then puts back the stored first_seen_unix if there
// is one. A peer first seen at 100 and touched at 500 thus keeps 100 as its first time. An empty
// id succeeds without a write.
Result<void> touch_peer_record(WriteTxn& txn, const std::string& peer_id, std::uint64_t now) {
  if (peer_id.empty()) return {};
  auto stored = get_record<PeerRecord>(txn, key_of(peer_id));
  PeerRecord record{peer_id, now, now};
  if (stored && *stored) record.first_seen_unix = (*stored)->first_seen_unix;
  return upsert_record(txn, record);
}

std::optional<PeerTransaction> get_transaction(const TableReader& txn, const std::string& req_id) {
  auto stored = get_record<PeerTransaction>(txn, key_of(req_id));
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

Result<void> upsert_transaction(WriteTxn& txn, const PeerTransaction& record) {
  return upsert_record(txn, record);
}

Result<std::vector<PeerTransaction>> load_all_transactions(const TableReader& txn) {
  return list_records<PeerTransaction>(txn);
}

// Inserts or refreshes the record of a request as reported by a peer. For a known request the
// consumer and provider ids, the credit deltas and a non-empty status stay as stored, while model,
// role, counterparty, report time and token counts are overwritten. A "settled" record of 100
// tokens reported again with 120 is still "settled", now with 120.
Result<void> record_usage_report(WriteTxn& txn, std::uint64_t now, const std::string& req_id,
                                 const std::string& role, const std::string& local_peer_id,
                                 const std::string& remote_peer_id, const std::string& model,
                                 std::uint32_t prompt, std::uint32_t completion, std::uint32_t total) {
  auto stored = get_transaction(txn, req_id);
  PeerTransaction record;
  if (stored) {
    record = std::move(*stored);
    // A transaction the lobby has closed keeps its verdict and settlement time
    // when the same request is reported again; only a record without status
    // goes (back) to "pending".
    if (record.status.empty()) {
      record.status = "pending";
      record.settled_at_unix = 0;
    }
  } else {
    // The sides are derived from the role only on the first report; later reports leave them alone
    // even if the role differs.
    const Sides sides = sides_of(role, local_peer_id, remote_peer_id);
    record.req_id = req_id;
    record.consumer_peer_id = sides.consumer;
    record.provider_peer_id = sides.provider;
    record.status = "pending";
  }
  // From here on both paths are alike: the newest report replaces these fields.
  record.model = model;
  record.counterparty_peer_id = remote_peer_id;
  record.role = role;
  record.reported_at_unix = now;
  record.prompt_tokens = prompt;
  record.completion_tokens = completion;
  record.total_tokens = total;
  return write_with_peers(txn, record, now, {&record.consumer_peer_id, &record.provider_peer_id});
}

// Builds the record of a request between two peers that is closed from the start: the settlement
// time equals the report time and the status is "swarm", which transaction_stats adds to
// swarm_tokens. Nothing is stored here; that is left to the caller.
PeerTransaction swarm_transaction_record(std::uint64_t now, const std::string& req_id,
                                         const std::string& role, const std::string& local_peer_id,
                                         const std::string& remote_peer_id, const std::string& model,
                                         std::uint32_t prompt, std::uint32_t completion,
                                         std::uint32_t total) {
  PeerTransaction record;
  const bool consumer = role == "consumer";
  record.req_id = req_id;
  record.consumer_peer_id = consumer ? local_peer_id : remote_peer_id;
  record.provider_peer_id = consumer ? remote_peer_id : local_peer_id;
  record.model = model;
  record.counterparty_peer_id = remote_peer_id;
  record.status = "swarm";
  record.role = role;
  record.reported_at_unix = now;
  record.settled_at_unix = now;
  record.prompt_tokens = prompt;
  record.completion_tokens = completion;
  record.total_tokens = total;
  return record;
}

// Builds the record of a request this peer served to itself, so consumer, provider and
// counterparty are all the local id. The status "local" is what transaction_stats looks for when
// it sums local_tokens.
PeerTransaction local_inference_record(std::uint64_t now, const std::string& req_id,
                                       const std::string& local_peer_id, const std::string& model,
                                       std::uint32_t prompt, std::uint32_t completion, std::uint32_t total) {
  PeerTransaction record;
  record.req_id = req_id;
  record.consumer_peer_id = local_peer_id;
  record.provider_peer_id = local_peer_id;
  record.counterparty_peer_id = local_peer_id;
  record.model = model;
  record.status = "local";
  record.role = "local";
  record.reported_at_unix = now;
  record.settled_at_unix = now;
  record.prompt_tokens = prompt;
  record.completion_tokens = completion;
  record.total_tokens = total;
  record.same_service = true;
  return record;
}

Result<void> record_local_inference(WriteTxn& txn, std::uint64_t now, const std::string& req_id,
                                    const std::string& local_peer_id, const std::string& model,
                                    std::uint32_t prompt, std::uint32_t completion, std::uint32_t total) {
  const PeerTransaction record =
      local_inference_record(now, req_id, local_peer_id, model, prompt, completion, total);
  // One peer is enough here, because both sides of the record are the same id.
  return write_with_peers(txn, record, now, {&local_peer_id});
}

// Combines a lobby row with the stored record, if any, without touching the store. The lobby
// decides on sides, status, credit deltas and settlement time; the stored record supplies the
// prompt and completion counts, which a row does not have, and fills in a missing model or total.
// When the local peer is on neither side the merge comes back without a record, and the caller
// writes nothing.
LobbyRowMerge merge_lobby_row(const TransactionView& row, const std::string& local_peer_id,
                              const std::optional<PeerTransaction>& stored, std::uint64_t now) {
  const std::string consumer = uuid_text(row.consumer_peer_id);
  const std::string provider = uuid_text(row.provider_peer_id);
  std::string role;
  std::string counterparty;
  std::int64_t local_delta = 0;
  // The consumer side is tested first, so a row with the local peer on both sides is taken as
  // consumption, with the consumer's delta.
  if (local_peer_id == consumer) {
    role = "consumer";
    counterparty = provider;
    local_delta = row.consumer_credit_delta.value_or(0);
  } else if (local_peer_id == provider) {
    role = "provider";
    counterparty = consumer;
    local_delta = row.provider_credit_delta.value_or(0);
  } else {
    return {};
  }
  // A missing, zero or negative time becomes 0, which transaction_stats takes as not settled and
  // replaces with the report time.
  const std::uint64_t settled =
      row.settled_at && row.settled_at->seconds > 0 ? static_cast<std::uint64_t>(row.settled_at->seconds) : 0;

  // The record starts from defaults instead of a copy of the stored one, so a field that is to
  // survive the merge has to be carried over by name below.
  PeerTransaction record;
  record.req_id = row.req_id;
  record.consumer_peer_id = consumer;
  record.provider_peer_id = provider;
  record.counterparty_peer_id = counterparty;
  record.status = row.status;
  record.role = role;
  record.consumer_credit_delta = row.consumer_credit_delta.value_or(0);
  record.provider_credit_delta = row.provider_credit_delta.value_or(0);
  record.local_credit_delta = local_delta;
  record.settled_at_unix = settled;
  record.same_service = row.same_service.value_or(false);
  // The row's total is signed. A negative one is turned into 0 before the cast, which would
  // otherwise make 4294967295 out of -1.
  const std::uint32_t row_total =
      row.total_tokens && *row.total_tokens > 0 ? static_cast<std::uint32_t>(*row.total_tokens) : 0;
  if (stored) {
    record.model = row.model ? *row.model : stored->model;
    // The first report time is kept, so a record does not jump to the top of the newest-first list
    // each time the lobby row is read again. Without one the later of now and settlement is used:
    // now 1000 and settled 900 give 1000.
    record.reported_at_unix =
        stored->reported_at_unix != 0 ? stored->reported_at_unix : std::max(now, settled);
    record.prompt_tokens = stored->prompt_tokens;
    record.completion_tokens = stored->completion_tokens;
    // Presence decides, not the value: with 120 stored, a row without a total keeps 120, while a
    // row with 0 or -5 sets 0.
    record.total_tokens = row.total_tokens ? row_total : stored->total_tokens;
  } else {
    record.model = row.model.value_or("");
    record.reported_at_unix = std::max(now, settled);
    record.total_tokens = row_total;
  }
  LobbyRowMerge merge;
  // True only on the change to "mismatched" of a record already stored. Reading the same row again
  // does not count it twice, and a row that is new here and already mismatched is not counted.
  merge.newly_mismatched = row.status == "mismatched" && stored && stored->status != "mismatched";
  merge.record = std::move(record);
  return merge;
}

namespace {

// Merges one lobby row into the store; answers the counterparty whose
// mismatch is to be counted, if any.
Result<std::string> write_lobby_row(WriteTxn& txn, const TransactionView& row,
                                    const std::string& local_peer_id, std::uint64_t now) {
  // The stored record is read in the transaction that also writes the merged one, so the old
  // status that merge_lobby_row compares with is the one being replaced.
  auto merge = merge_lobby_row(row, local_peer_id, get_transaction(txn, row.req_id), now);
  // A row between other peers is no error: it is skipped, and the empty text means there is
  // nothing to count.
  if (!merge.record) return std::string();
  auto written = write_with_peers(txn, *merge.record, now,
                                  {&merge.record->consumer_peer_id, &merge.record->provider_peer_id});
  if (!written) return std::unexpected(std::move(written.error()));
  return merge.newly_mismatched ? merge.record->counterparty_peer_id : std::string();
}

}  // namespace

}  // namespace tx_db

namespace {

// Runs body(txn, now) as one job in one write transaction. The body owns
// copies of everything it reads: the job may outlive the awaiting task.
template <class Body>
auto write_job(const TxDb& db, Body body) {
  // The time is taken when the job is built, not when it runs, so waiting in the queue does not
  // shift the recorded time. It is also one value for the whole body, however many rows that
  // writes.
  auto job = [body = std::move(body), now = tx_db::unix_now()](platform::store::WriteTxn& txn) mutable {
    return body(txn, now);
  };
  return db.jobs().write(std::move(job));
}

// Hands the record to the usage writer, which commits it with the others
// queued beside it (and names on stderr what it cannot write).
void queue_remote_record(const TxDb& db, UsageRecordKind kind, std::string req_id, std::string role,
                         std::string local_peer_id, std::string remote_peer_id, std::string model,
                         TokenUsage usage) {
  // The record carries the time of queueing, so it does not depend on when the writer gets to
  // commit it.
  db.usage_writer().push(
      RemoteUsageRecord{kind, std::move(req_id), std::move(role), std::move(local_peer_id),
                        std::move(remote_peer_id), std::move(model), usage, tx_db::unix_now()},
      kRemoteRecordQueueWait);
}

}  // namespace

// Success here means the record was handed to the queue; the outcome of the write is not reported
// back. Being a coroutine, it queues nothing until it is awaited.
boost::asio::awaitable<Result<void>> tx_db_record_usage_report(TxDb db, std::string req_id, std::string role,
                                                               std::string local_peer_id,
                                                               std::string remote_peer_id, std::string model,
                                                               std::uint32_t prompt_tokens,
                                                               std::uint32_t completion_tokens,
                                                               std::uint32_t total_tokens) {
  queue_remote_record(db, UsageRecordKind::usage_report, std::move(req_id), std::move(role),
                      std::move(local_peer_id), std::move(remote_peer_id), std::move(model),
                      TokenUsage{prompt_tokens, completion_tokens, total_tokens});
  co_return Result<void>();
}

// Takes the same path as tx_db_record_usage_report and differs only in the kind, which tells the
// writer what sort of record to make.
boost::asio::awaitable<Result<void>> tx_db_record_provider_transaction(
    TxDb db, std::string req_id, std::string role, std::string local_peer_id, std::string remote_peer_id,
    std::string model, std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
    std::uint32_t total_tokens) {
  queue_remote_record(db, UsageRecordKind::swarm, std::move(req_id), std::move(role),
                      std::move(local_peer_id), std::move(remote_peer_id), std::move(model),
                      TokenUsage{prompt_tokens, completion_tokens, total_tokens});
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> tx_db_record_local_inference(
    TxDb db, std::string req_id, std::string local_peer_id, std::string model, std::uint32_t prompt_tokens,
    std::uint32_t completion_tokens, std::uint32_t total_tokens) {
  // Captures by value, as write_job requires of a body.
  auto body = [=](platform::store::WriteTxn& txn, std::uint64_t now) {
    return tx_db::record_local_inference(txn, now, req_id, local_peer_id, model, prompt_tokens,
                                         completion_tokens, total_tokens);
  };
  co_return co_await write_job(db, std::move(body));
}

// Stores one lobby row and waits for the write, so unlike the queued reports its error reaches the
// caller. The counter may be empty, in which case a new mismatch is stored but not counted.
boost::asio::awaitable<Result<void>> tx_db_upsert_lobby_transaction(TxDb db, TransactionView row,
                                                                    std::string local_peer_id,
                                                                    TokenMismatchCounter mismatch_counter) {
  auto body = [row = std::move(row), local_peer_id = std::move(local_peer_id)](platform::store::WriteTxn& txn,
                                                                               std::uint64_t now) {
    return tx_db::write_lobby_row(txn, row, local_peer_id, now);
  };
  auto mismatched_peer = co_await write_job(db, std::move(body));
  if (!mismatched_peer) co_return std::unexpected(std::move(mismatched_peer.error()));
  // Counted once the write is in, and outside any store transaction.
  if (!mismatched_peer->empty() && mismatch_counter) mismatch_counter(*mismatched_peer);
  co_return Result<void>();
}

// Writes all rows in one job with one shared time. The first row that fails ends the loop and its
// error is returned, so the counter is then not called for any row, including mismatches found
// earlier in the batch.
boost::asio::awaitable<Result<void>> tx_db_upsert_lobby_transactions(TxDb db,
                                                                     std::vector<TransactionView> rows,
                                                                     std::string local_peer_id,
                                                                     TokenMismatchCounter mismatch_counter) {
  // The body answers the counterparties whose mismatches are to be counted.
  auto body = [rows = std::move(rows), local_peer_id = std::move(local_peer_id)](
                  platform::store::WriteTxn& txn, std::uint64_t now) -> Result<std::vector<std::string>> {
    std::vector<std::string> mismatched;
    for (const auto& row : rows) {
      auto peer = tx_db::write_lobby_row(txn, row, local_peer_id, now);
      if (!peer) return std::unexpected(std::move(peer.error()));
      // A peer is listed once per newly mismatched row, so two such rows with the same
      // counterparty call the counter twice.
      if (!peer->empty()) mismatched.push_back(std::move(*peer));
    }
    return mismatched;
  };
  auto mismatched_peers = co_await write_job(db, std::move(body));
  if (!mismatched_peers) co_return std::unexpected(std::move(mismatched_peers.error()));
  // Counted once the write is in, and outside any store transaction.
  if (mismatch_counter) {
    for (const auto& peer : *mismatched_peers) mismatch_counter(peer);
  }
  co_return Result<void>();
}

}  // namespace zurera
