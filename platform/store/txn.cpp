/*
 * Turns calls on named byte tables into SQLite statements inside a read or write transaction.
 * Entry operations share one step that quotes the table name and gets a statement from the
 * connection; keys and values are then bound as parameters. The connection pointer doubles as the
 * sign of a live transaction: once end() has cleared it, further calls return errors. A read
 * transaction owns its connection and offers it back to the shared state for reuse, while a write
 * transaction borrows the single writer and holds its mutex until it ends, rolling back unless it
 * was committed.
 */
#include "platform/store/txn.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/store/detail/connection.hpp"
#include "platform/store/detail/state.hpp"

namespace zurera::platform::store {

namespace {

using detail::Statement;

// The smallest byte string above every string that starts with `prefix`;
// none when the prefix is all 0xff (or empty).
std::optional<Bytes> prefix_end(const Bytes& prefix) {
  // Trailing 0xff bytes cannot be raised, so they are cut off and the byte before them is raised
  // instead: 7f becomes 80, 00 ff becomes 01, and ff ff runs empty and has no end.
  Bytes end = prefix;
  while (!end.empty()) {
    if (end.back() != 0xff) {
      ++end.back();
      return end;
    }
    end.pop_back();
  }
  return std::nullopt;
}

Bytes column_bytes(const Statement& stmt, int column) {
  // The blob's memory belongs to the statement and does not outlast its next step, so the bytes
  // are copied out.
  ByteView bytes = detail::column_blob(stmt.get(), column);
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace

// ---- TableReader ----

Result<detail::Connection*> TableReader::connection(std::string_view step) const {
  if (connection_ == nullptr) return fail(std::string(step) + ": the transaction has ended");
  return connection_;
}

Result<Statement> TableReader::prepare(std::string_view what, std::string_view table, std::string_view head,
                                       std::string_view tail) const {
  if (connection_ == nullptr)
    return fail(std::string(what) + " \"" + std::string(table) + "\": the transaction has ended");
  // The text of the statement is only the key of the connection's cache after
  // its first use: it is put together in a buffer of the thread's that keeps
  // its room, so a call allocates nothing.
  thread_local std::string sql;
  sql.assign(head);
  // An ordinary name needs only quotes around it. Names that are empty or contain a quote or a NUL
  // take the slower path, which either quotes them or returns the error. The length 2 makes the
  // NUL part of the set searched for.
  if (!table.empty() && table.find_first_of(std::string_view("\"\0", 2)) == std::string_view::npos) {
    sql += '"';
    sql += table;
    sql += '"';
  } else {
    auto quoted = detail::quote_table(table);
    if (!quoted) return fail(std::string(what) + " \"" + std::string(table) + "\": " + quoted.error());
    sql += *quoted;
  }
  sql += tail;
  return connection_->statement(sql, what, table);
}

Result<std::optional<Bytes>> TableReader::get(std::string_view table, ByteView key) const {
  // In a map k is the whole primary key, so there is at most one row and a single step is enough.
  // Finding none is a success with an empty optional.
  auto stmt = prepare("get from", table, "SELECT v FROM ", " WHERE k = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_blob(1, key);
  auto row = stmt->next_row();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Bytes>();
  return std::optional<Bytes>(column_bytes(*stmt, 0));
}

Result<std::vector<Bytes>> TableReader::values(std::string_view table, ByteView key) const {
  auto stmt = prepare("values from", table, "SELECT v FROM ", " WHERE k = ?1 ORDER BY v");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_blob(1, key);
  std::vector<Bytes> out;
  for (;;) {
    auto row = stmt->next_row();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(column_bytes(*stmt, 0));
  }
}

Result<void> TableReader::for_each(std::string_view table, const Range& range,
                                   const std::function<bool(ByteView key, ByteView value)>& visit) const {
  // Only the shape of the query varies (which bounds, which direction); every
  // key travels as a bound parameter.
  std::optional<Bytes> end;
  // These are views, so what they point to must live until the parameters are bound below; that is
  // why end is declared outside the prefix branch.
  std::vector<ByteView> params;
  std::string tail;
  // The placeholder takes its number before the key is added, so it matches the key's place in
  // params. Prefix 7f with start 7f 10, ascending, gives WHERE k >= ?1 AND k < ?2 AND k >= ?3, and
  // the limit becomes ?4.
  auto add_bound = [&](const char* op, ByteView key) {
    tail += tail.empty() ? " WHERE k " : " AND k ";
    tail += op;
    tail += " ?" + std::to_string(params.size() + 1);
    params.push_back(key);
  };
  // A prefix becomes a range of keys that the primary key can serve: 7f means from 7f up to but
  // not including 80. A prefix of only 0xff bytes has no upper bound and needs none, as every key
  // from there on starts with it.
  if (!range.prefix.empty()) {
    add_bound(">=", range.prefix);
    end = prefix_end(range.prefix);
    if (end) add_bound("<", *end);
  }
  if (range.from) add_bound(range.order == Order::ascending ? ">=" : "<=", *range.from);
  tail += range.order == Order::ascending ? " ORDER BY k ASC, v ASC" : " ORDER BY k DESC, v DESC";
  tail += " LIMIT ?" + std::to_string(params.size() + 1);

  auto stmt = prepare("scan", table, "SELECT k, v FROM ", tail);
  if (!stmt) return std::unexpected(stmt.error());
  int index = 1;
  for (ByteView param : params) stmt->bind_blob(index++, param);
  // index is now one past the keys, the place of the limit. SQLite takes a negative limit as none,
  // so -1 stands for an absent one, and a huge limit is capped before the cast could make it
  // negative.
  stmt->bind_int(index,
                 range.limit ? static_cast<long long>(std::min<std::size_t>(*range.limit, INT64_MAX)) : -1);
  for (;;) {
    auto row = stmt->next_row();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    // The visitor gets views of the current row, good only during the call; returning false ends
    // the scan early as a success.
    if (!visit(detail::column_blob(stmt->get(), 0), detail::column_blob(stmt->get(), 1))) return {};
  }
}

Result<std::vector<Entry>> TableReader::scan(std::string_view table, const Range& range) const {
  std::vector<Entry> out;
  auto done = for_each(table, range, [&](ByteView key, ByteView value) {
    // Both views expire when the scan moves on, so the entry keeps copies.
    out.push_back({Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end())});
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Result<std::uint64_t> TableReader::count(std::string_view table) const {
  auto stmt = prepare("count", table, "SELECT count(*) FROM ", "");
  if (!stmt) return std::unexpected(stmt.error());
  // count(*) yields one row even for an empty table, so only an error needs checking.
  auto row = stmt->next_row();
  if (!row) return std::unexpected(row.error());
  return static_cast<std::uint64_t>(sqlite3_column_int64(stmt->get(), 0));
}

// ---- ReadTxn ----

ReadTxn::ReadTxn(std::shared_ptr<detail::StoreState> state, std::unique_ptr<detail::Connection> connection)
    : TableReader(connection.get()), state_(std::move(state)), owned_(std::move(connection)) {}

// The source is left without a connection, so its destructor has nothing to roll back or return.
ReadTxn::ReadTxn(ReadTxn&& other) noexcept
    : TableReader(std::exchange(other.connection_, nullptr)),
      state_(std::move(other.state_)),
      owned_(std::move(other.owned_)) {}

ReadTxn& ReadTxn::operator=(ReadTxn&& other) noexcept {
  if (this != &other) {
    // The transaction being replaced ends first, while state_ still refers to the store its reader
    // belongs to.
    end();
    connection_ = std::exchange(other.connection_, nullptr);
    state_ = std::move(other.state_);
    owned_ = std::move(other.owned_);
  }
  return *this;
}

ReadTxn::~ReadTxn() {
  end();
}

// May run more than once, as the later calls find owned_ empty. The rollback comes before the
// return because the next begin_read() starts with BEGIN, which fails inside an open transaction.
void ReadTxn::end() {
  connection_ = nullptr;
  if (!owned_) return;
  // A reader that cannot end its transaction is closed rather than reused.
  if (owned_->run("ROLLBACK", "end read").has_value()) state_->return_reader(std::move(owned_));
  // After a return this is already empty; after a failed rollback it closes the connection.
  owned_.reset();
}

// ---- WriteTxn ----

WriteTxn::WriteTxn(std::shared_ptr<detail::StoreState> state, std::unique_lock<std::timed_mutex> lock)
    : TableReader(state->writer.get()), state_(std::move(state)), lock_(std::move(lock)) {}

// The lock moves along with the connection, so one object at a time may use the writer and release
// it.
WriteTxn::WriteTxn(WriteTxn&& other) noexcept
    : TableReader(std::exchange(other.connection_, nullptr)),
      state_(std::move(other.state_)),
      lock_(std::move(other.lock_)) {}

WriteTxn& WriteTxn::operator=(WriteTxn&& other) noexcept {
  if (this != &other) {
    // Rolls back and unlocks the transaction being replaced before its state is let go, since the
    // mutex lives in that state.
    end();
    connection_ = std::exchange(other.connection_, nullptr);
    state_ = std::move(other.state_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

WriteTxn::~WriteTxn() {
  end();
}

void WriteTxn::end() {
  if (connection_ != nullptr) {
    // After some errors SQLite has already rolled back on its own.
    if (sqlite3_get_autocommit(connection_->db()) == 0) (void)connection_->run("ROLLBACK", "rollback");
    connection_ = nullptr;
  }
  // Unlocking comes last: the next writer uses the same connection and must not find this
  // transaction still open on it.
  if (lock_.owns_lock()) lock_.unlock();
}

Result<void> WriteTxn::ensure_table(std::string_view table, TableKind kind) {
  std::string step = "ensure table \"" + std::string(table) + "\"";
  auto conn = connection(step);
  if (!conn) return std::unexpected(conn.error());
  auto quoted = detail::quote_table(table);
  if (!quoted) return fail(step + ": " + quoted.error());
  std::string sql = "CREATE TABLE IF NOT EXISTS " + *quoted +
                    " (k BLOB NOT NULL, v BLOB NOT NULL, PRIMARY KEY " +
                    (kind == TableKind::map ? "(k)" : "(k, v)") + ") WITHOUT ROWID";
  // IF NOT EXISTS succeeds for an existing table whatever its columns are, so success here does
  // not settle the shape.
  auto created = (*conn)->exec(sql.c_str(), step);
  if (!created) return created;

  // A table that was there already must have the same shape: columns k and v,
  // keyed by k (map) or by k then v (multimap).
  auto stmt = (*conn)->statement("SELECT name, pk FROM pragma_table_info(?1) ORDER BY cid", step);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_text(1, table);
  std::vector<std::pair<std::string, int>> columns;
  for (;;) {
    auto row = stmt->next_row();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
    columns.emplace_back(name != nullptr ? name : "", sqlite3_column_int(stmt->get(), 1));
  }
  // pk is the column's place in the primary key, counted from 1, or 0 outside it: v has 0 in a map
  // and 2 in a multimap.
  const std::vector<std::pair<std::string, int>> expected = {{"k", 1}, {"v", kind == TableKind::map ? 0 : 2}};
  if (columns != expected) return fail(step + ": a table of that name exists with another shape");
  return {};
}

Result<void> WriteTxn::put(std::string_view table, ByteView key, ByteView value) {
  // REPLACE acts on the primary key: in a map a new value takes the place of the old one, in a
  // multimap only an identical pair is replaced and other values of the key stay.
  auto stmt = prepare("put into", table, "INSERT OR REPLACE INTO ", " (k, v) VALUES (?1, ?2)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_blob(1, key);
  stmt->bind_blob(2, value);
  auto changed = stmt->run();
  if (!changed) return std::unexpected(changed.error());
  return {};
}

Result<bool> WriteTxn::remove(std::string_view table, ByteView key) {
  // In a multimap this deletes all values of the key; the result tells whether there was at least
  // one.
  auto stmt = prepare("remove from", table, "DELETE FROM ", " WHERE k = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_blob(1, key);
  auto changed = stmt->run();
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

Result<bool> WriteTxn::remove_value(std::string_view table, ByteView key, ByteView value) {
  // In a map this removes the key only if it still holds exactly this value.
  auto stmt = prepare("remove value from", table, "DELETE FROM ", " WHERE k = ?1 AND v = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_blob(1, key);
  stmt->bind_blob(2, value);
  auto changed = stmt->run();
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

Result<void> WriteTxn::commit() {
  auto conn = connection("commit");
  if (!conn) return std::unexpected(conn.error());
  // The outcome is kept before end() clears the connection. The transaction is over either way, so
  // a failed commit cannot be tried again on this object.
  auto committed = (*conn)->run("COMMIT", "commit");
  end();  // rolls back whatever a failed commit left open
  return committed;
}

}  // namespace zurera::platform::store
