/*
 * Pulls the lobby's transaction list into the local store, one cycle at a time. A cycle passes a
 * chain of gates, and its returned counters show how far it got: a failed request leaves requested
 * true and listed false. The spawn function starts the endless loop, which discards those
 * counters.
 */
#include "lobby/lobby_sync.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/lobby_url.hpp"
#include "platform/core/console.hpp"
#include "platform/tasks/spawn_stoppable.hpp"

namespace zurera {

boost::asio::awaitable<LobbySyncCycle> tx_db_lobby_sync_cycle(const LobbySyncSource& source, TxDb db) {
  LobbySyncCycle cycle;
  // An unset callback counts as setup not complete; calling an empty std::function would throw.
  if (!source.setup_complete || !source.setup_complete()) co_return cycle;
  if (!source.own_peer_id || !source.lobby_address) co_return cycle;
  // (No co_await inside a conditional expression: g++ 12 destroys its result twice.)
  const std::string own_id = co_await source.own_peer_id();
  if (own_id.empty()) co_return cycle;
  const std::string url = lobby_http_url(source.lobby_address(), kLobbyTransactionsPath);
  // Set before the call, so a request that fails still counts as sent.
  cycle.requested = true;
  auto reply = co_await source.http.get(url);
  if (!reply || !reply->ok()) co_return cycle;
  auto rows = read_transaction_rows(reply->body);
  if (!rows) co_return cycle;
  cycle.listed = true;
  cycle.rows = rows->rows.size();
  cycle.bad_rows = rows->row_errors.size();
  for (const auto& error : rows->row_errors)
    platform::core::console::err("tx_db lobby sync: skipped " + error);
  if (rows->rows.empty()) co_return cycle;
  // All rows in one write transaction; when that fails, row by row, so each
  // failing row gets its own line.
  auto batch = co_await tx_db_upsert_lobby_transactions(db, rows->rows, own_id, source.mismatch_counter);
  if (batch) co_return cycle;
  for (auto& row : rows->rows) {
    auto written =
        co_await tx_db_upsert_lobby_transaction(db, std::move(row), own_id, source.mismatch_counter);
    if (!written) {
      ++cycle.failed_rows;
      platform::core::console::err("tx_db lobby sync error: " + written.error());
    }
  }
  co_return cycle;
}

boost::asio::awaitable<void> run_tx_db_lobby_sync(LobbySyncSource source, TxDb db,
                                                  std::chrono::steady_clock::duration interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    (void)co_await tx_db_lobby_sync_cycle(source, db);
    // Counted from now: with the default 30 s, a cycle that took 5 s is followed by one 35 s after
    // its start.
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

std::optional<platform::tasks::TaskHandle> spawn_tx_db_lobby_sync(boost::asio::any_io_executor executor,
                                                                  LobbySyncSource source, TxDb db) {
  static std::atomic<bool> started{false};
  // exchange returns the old value, so exactly one caller sees false, even when two race. The flag
  // is not reset when the task stops.
  if (started.exchange(true)) return std::nullopt;
  return platform::tasks::spawn_stoppable(executor, "tx_db lobby sync",
                                          run_tx_db_lobby_sync(std::move(source), std::move(db)));
}

}  // namespace zurera
