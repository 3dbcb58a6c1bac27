#pragma once
// The lobby transaction sync: every 30 seconds (counted from the end of a
// cycle; the first cycle at once) it reads the lobby's public list of recent
// settled transactions and merges each row that concerns this peer into the
// store. It needs setup to be complete and this peer's id; without them a
// cycle sends nothing.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/http/client.hpp"
#include "platform/tasks/task_handle.hpp"
#include "tx_db/transactions.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

inline constexpr std::chrono::seconds kTxDbLobbySyncInterval{30};
inline constexpr std::string_view kLobbyTransactionsPath = "/api/public/transactions?limit=200";

// What the sync reads from the shared application state, afresh each cycle.
struct LobbySyncSource {
  std::function<bool()> setup_complete;
  // This peer's id (read under the peer state's lock and copied); empty: none.
  std::function<boost::asio::awaitable<std::string>()> own_peer_id;
  // The lobby base address ("host:port").
  std::function<std::string()> lobby_address;
  // The general HTTP client (its own time-outs apply).
  platform::http::Client http;
  // The per-peer request statistics, when the state has them.
  TokenMismatchCounter mismatch_counter;
};

struct LobbySyncCycle {
  bool requested = false;       // a request was sent
  bool listed = false;          // the reply was a list of rows
  std::size_t rows = 0;         // rows that decoded
  std::size_t bad_rows = 0;     // rows that did not decode (skipped, each with a line)
  std::size_t failed_rows = 0;  // rows whose store job failed
};

// One cycle, steps 1 to 7. A row that does not decode is skipped with the line
// "tx_db lobby sync: skipped row {i}: {reason}"; a failed store job prints
// "tx_db lobby sync error: {}". Other failures are silent.
boost::asio::awaitable<LobbySyncCycle> tx_db_lobby_sync_cycle(const LobbySyncSource& source, TxDb db);

// Cycles with the given pause between them until it is stopped.
boost::asio::awaitable<void> run_tx_db_lobby_sync(
    LobbySyncSource source, TxDb db, std::chrono::steady_clock::duration interval = kTxDbLobbySyncInterval);

// Starts the sync as a stoppable task on the executor once per process and
// returns its handle: later calls (every Start of the network services calls
// it) do nothing and return none.
std::optional<platform::tasks::TaskHandle> spawn_tx_db_lobby_sync(boost::asio::any_io_executor executor,
                                                                  LobbySyncSource source, TxDb db);

}  // namespace zurera
