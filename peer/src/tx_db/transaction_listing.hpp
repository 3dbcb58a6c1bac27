#pragma once
// Readers of the transaction table: the newest-first list, the credit
// statistics by model and by peer, and the token totals per counterparty.
// Each reads the whole table in one job.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tx_db/records.hpp"
#include "tx_db/tx_db.hpp"
#include "tx_db/views.hpp"

namespace zurera {

boost::asio::awaitable<Result<std::vector<LocalTransactionView>>> tx_db_list_transactions(
    TxDb db, std::uint64_t limit, std::uint64_t offset);

boost::asio::awaitable<Result<TransactionStats>> tx_db_transaction_stats(TxDb db, std::string local_peer_id,
                                                                         std::optional<std::uint64_t> since);

boost::asio::awaitable<Result<std::unordered_map<std::string, std::uint64_t>>> tx_db_load_transactions(
    TxDb db);

namespace tx_db {

// The pure parts, over loaded records (ascending req_id order).
std::vector<LocalTransactionView> list_transactions(std::vector<PeerTransaction> records, std::uint64_t limit,
                                                    std::uint64_t offset);
// The settled rows feed the credit tables, the local and swarm rows the token sums.
TransactionStats transaction_stats(const std::vector<PeerTransaction>& records,
                                   const std::string& local_peer_id, std::optional<std::uint64_t> since);
std::unordered_map<std::string, std::uint64_t> tokens_by_counterparty(
    const std::vector<PeerTransaction>& records);

}  // namespace tx_db
}  // namespace zurera
