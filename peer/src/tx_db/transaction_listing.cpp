/*
 * Answers three queries over the stored transaction records: a page of views, credit and token
 * statistics, and token sums by counterparty. Each coroutine at the end awaits the same read job,
 * passes its error on, or hands the loaded records to the matching pure function in tx_db.
 * Sorting, paging and summing run on that copy in memory, not inside the read job.
 */
#include "tx_db/transaction_listing.hpp"

#include <algorithm>
#include <map>

#include "tx_db/transactions.hpp"

namespace zurera {

namespace tx_db {

namespace {

LocalTransactionView view_of(PeerTransaction&& record) {
  return LocalTransactionView{std::move(record.req_id),
                              std::move(record.role),
                              std::move(record.counterparty_peer_id),
                              std::move(record.consumer_peer_id),
                              std::move(record.provider_peer_id),
                              std::move(record.model),
                              std::move(record.status),
                              record.total_tokens,
                              record.local_credit_delta,
                              record.reported_at_unix,
                              record.settled_at_unix};
}

// Splits signed credit deltas into two unsigned sums: negative ones add their magnitude to
// consumed, the rest add to earned. Deltas of -30, 50 and -5 give consumed 35 and earned 50.
struct Usage {
  std::uint64_t consumed = 0;
  std::uint64_t earned = 0;
  void add(std::int64_t delta) {
    if (delta < 0) {
      // Negated in unsigned arithmetic, since negating the smallest int64 as a signed value would
      // overflow. For -5 the subtraction wraps round to 5.
      consumed += static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(delta);
    } else {
      earned += static_cast<std::uint64_t>(delta);
    }
  }
};

template <class Entry>
void sort_by_sum(std::vector<Entry>& entries) {
  // Largest turnover first. The entries arrive in the key order of a std::map and the sort is
  // stable, so equal sums stay in key order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return static_cast<std::int64_t>(a.consumed + a.earned) >
           static_cast<std::int64_t>(b.consumed + b.earned);
  });
}

}  // namespace

std::vector<LocalTransactionView> list_transactions(std::vector<PeerTransaction> records, std::uint64_t limit,
                                                    std::uint64_t offset) {
  // Records reported in the same second keep the order in which they were loaded, so pages do not
  // shuffle between calls over the same rows.
  std::stable_sort(records.begin(), records.end(), [](const PeerTransaction& a, const PeerTransaction& b) {
    return a.reported_at_unix > b.reported_at_unix;
  });
  std::vector<LocalTransactionView> out;
  // This check also keeps the subtraction below from wrapping when the offset lies past the end.
  if (offset >= records.size()) return out;
  // With 10 records, offset 8 and limit 5 this gives 2.
  const std::uint64_t count = std::min<std::uint64_t>(limit, records.size() - offset);
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(view_of(std::move(records[offset + i])));
  return out;
}

TransactionStats transaction_stats(const std::vector<PeerTransaction>& records,
                                   const std::string& local_peer_id, std::optional<std::uint64_t> since) {
  // The local peer must be on one side of the record. Its settlement time is compared with since,
  // or its report time while the settlement time is 0; a time equal to since still counts.
  auto counts = [&](const PeerTransaction& record) {
    if (record.consumer_peer_id != local_peer_id && record.provider_peer_id != local_peer_id) return false;
    const std::uint64_t time = record.settled_at_unix != 0 ? record.settled_at_unix : record.reported_at_unix;
    return !since || time >= *since;
  };
  std::map<std::string, Usage> by_model;
  std::map<std::string, Usage> by_peer;
  for (const auto& record : records) {
    // Zero deltas are dropped before the maps are indexed, because indexing alone would create an
    // entry with both sums at 0.
    if (record.status != "settled" || !counts(record) || record.local_credit_delta == 0) continue;
    by_model[record.model].add(record.local_credit_delta);
    by_peer[record.counterparty_peer_id].add(record.local_credit_delta);
  }
  TransactionStats stats;
  for (const auto& [model, usage] : by_model) stats.by_model.push_back({model, usage.consumed, usage.earned});
  for (const auto& [peer, usage] : by_peer) stats.by_peer.push_back({peer, usage.consumed, usage.earned});
  sort_by_sum(stats.by_model);
  sort_by_sum(stats.by_peer);
  // Token sums take their own pass, as they depend on status and not on a credit delta.
  for (const auto& record : records) {
    if (!counts(record)) continue;
    if (record.status == "local") stats.local_tokens += record.total_tokens;
    if (record.status == "swarm") stats.swarm_tokens += record.total_tokens;
  }
  return stats;
}

std::unordered_map<std::string, std::uint64_t> tokens_by_counterparty(
    const std::vector<PeerTransaction>& records) {
  std::unordered_map<std::string, std::uint64_t> out;
  for (const auto& record : records) out[record.counterparty_peer_id] += record.total_tokens;
  return out;
}

}  // namespace tx_db

namespace {

auto load_job(const TxDb& db) {
  auto job = [](platform::store::ReadTxn& txn) { return tx_db::load_all_transactions(txn); };
  return db.jobs().read(std::move(job));
}

}  // namespace

boost::asio::awaitable<Result<std::vector<LocalTransactionView>>> tx_db_list_transactions(
    TxDb db, std::uint64_t limit, std::uint64_t offset) {
  auto records = co_await load_job(db);
  if (!records) co_return std::unexpected(std::move(records.error()));
  co_return tx_db::list_transactions(std::move(*records), limit, offset);
}

boost::asio::awaitable<Result<TransactionStats>> tx_db_transaction_stats(TxDb db, std::string local_peer_id,
                                                                         std::optional<std::uint64_t> since) {
  auto records = co_await load_job(db);
  if (!records) co_return std::unexpected(std::move(records.error()));
  co_return tx_db::transaction_stats(*records, local_peer_id, since);
}

boost::asio::awaitable<Result<std::unordered_map<std::string, std::uint64_t>>> tx_db_load_transactions(
    TxDb db) {
  auto records = co_await load_job(db);
  if (!records) co_return std::unexpected(std::move(records.error()));
  co_return tx_db::tokens_by_counterparty(*records);
}

}  // namespace zurera
