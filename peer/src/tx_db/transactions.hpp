#pragma once
// Transaction records and peer records: the four writers of the transaction
// table (usage reports, swarm records, local inference records, the lobby's
// settled rows) and the store steps they share. The records of answered
// requests with other peers (usage reports, swarm records) go through the
// database's usage writer, committed together with the others queued beside
// them; the local inference record and the lobby's rows are one job each on
// the database's blocking pool. Either way each record is written in a write
// transaction (BEGIN IMMEDIATE), so its read-then-write cannot interleave
// with another writer.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store/txn.hpp"
#include "tx_db/records.hpp"
#include "tx_db/transaction_view.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

// Raises the token-mismatch count of a peer in the per-peer request
// statistics (the owner of those statistics takes its own lock inside).
using TokenMismatchCounter = std::function<void(const std::string& peer_id)>;

// A record that finds the usage writer's queue full waits this long for
// room before it is given up (and named on stderr), as a "local" one does.
inline constexpr std::chrono::seconds kRemoteRecordQueueWait{2};

// Hands the record to the usage writer and answers at once, without
// suspending: the writer commits it with the others queued beside it (the
// durability of the "local" records: what is answered but not yet committed
// is the group commit's window) and names on stderr what it cannot write.
// The answer is therefore always success; the signature stays for callers
// that awaited a store job here.
boost::asio::awaitable<Result<void>> tx_db_record_usage_report(TxDb db, std::string req_id, std::string role,
                                                               std::string local_peer_id,
                                                               std::string remote_peer_id, std::string model,
                                                               std::uint32_t prompt_tokens,
                                                               std::uint32_t completion_tokens,
                                                               std::uint32_t total_tokens);

// The record is "swarm", replaced whole; queued as the usage report above.
boost::asio::awaitable<Result<void>> tx_db_record_provider_transaction(
    TxDb db, std::string req_id, std::string role, std::string local_peer_id, std::string remote_peer_id,
    std::string model, std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
    std::uint32_t total_tokens);

boost::asio::awaitable<Result<void>> tx_db_record_local_inference(
    TxDb db, std::string req_id, std::string local_peer_id, std::string model, std::uint32_t prompt_tokens,
    std::uint32_t completion_tokens, std::uint32_t total_tokens);

// A row that names this peer neither as consumer nor as provider changes nothing.
// The mismatch counter is called after the write committed.
boost::asio::awaitable<Result<void>> tx_db_upsert_lobby_transaction(
    TxDb db, TransactionView row, std::string local_peer_id,
    TokenMismatchCounter mismatch_counter = TokenMismatchCounter());
// The same for many rows in one write transaction: all land or none. The
// mismatch counter is called after the commit, in row order.
boost::asio::awaitable<Result<void>> tx_db_upsert_lobby_transactions(
    TxDb db, std::vector<TransactionView> rows, std::string local_peer_id,
    TokenMismatchCounter mismatch_counter = TokenMismatchCounter());

namespace tx_db {

using platform::store::TableReader;
using platform::store::WriteTxn;

// An empty peer id does nothing; a known peer keeps its first_seen_unix.
Result<void> touch_peer_record(WriteTxn& txn, const std::string& peer_id, std::uint64_t now);
// None when absent and also when it cannot be read or decoded.
std::optional<PeerTransaction> get_transaction(const TableReader& txn, const std::string& req_id);
Result<void> upsert_transaction(WriteTxn& txn, const PeerTransaction& record);
// Ascending req_id byte order; one record that does not decode fails the load.
Result<std::vector<PeerTransaction>> load_all_transactions(const TableReader& txn);

// The bodies of the writers, on a transaction of the caller's (benchmarks and tests).
Result<void> record_usage_report(WriteTxn& txn, std::uint64_t now, const std::string& req_id,
                                 const std::string& role, const std::string& local_peer_id,
                                 const std::string& remote_peer_id, const std::string& model,
                                 std::uint32_t prompt, std::uint32_t completion, std::uint32_t total);

// A "swarm" record: the sides by the role ("consumer": this peer is the
// consumer), settled at `now`.
PeerTransaction swarm_transaction_record(std::uint64_t now, const std::string& req_id,
                                         const std::string& role, const std::string& local_peer_id,
                                         const std::string& remote_peer_id, const std::string& model,
                                         std::uint32_t prompt, std::uint32_t completion, std::uint32_t total);

// A "local" record: this peer on both sides, settled at `now`.
PeerTransaction local_inference_record(std::uint64_t now, const std::string& req_id,
                                       const std::string& local_peer_id, const std::string& model,
                                       std::uint32_t prompt, std::uint32_t completion, std::uint32_t total);
// Touches the peer, then writes the "local" record (replaced whole).
Result<void> record_local_inference(WriteTxn& txn, std::uint64_t now, const std::string& req_id,
                                    const std::string& local_peer_id, const std::string& model,
                                    std::uint32_t prompt, std::uint32_t completion, std::uint32_t total);

// What a lobby row does to the store: the record to write (none when the row
// does not concern this peer) and whether it turns a stored record "mismatched".
struct LobbyRowMerge {
  std::optional<PeerTransaction> record;
  bool newly_mismatched = false;
};
LobbyRowMerge merge_lobby_row(const TransactionView& row, const std::string& local_peer_id,
                              const std::optional<PeerTransaction>& stored, std::uint64_t now);

}  // namespace tx_db
}  // namespace zurera
