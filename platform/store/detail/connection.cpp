/*
 * Keeps one SQLite handle and its prepared statements, each stored under its SQL text until the
 * connection closes. A Statement only borrows one and its destructor makes it fresh again, so it
 * must end before its connection, and two for the same SQL must not be in use together. Error
 * texts take SQLite's latest message for the connection, so they are built before another call can
 * replace it.
 */
#include "platform/store/detail/connection.hpp"

#include <sqlite3.h>

#include <utility>

namespace zurera::platform::store::detail {

namespace {

// SQLite binds a null pointer as NULL, even with length 0.
const std::uint8_t kEmpty = 0;

}  // namespace

// The source is left with a null stmt_, so its destructor does not reset the statement that now
// belongs to the new object.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      what_(other.what_),
      table_(other.table_) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::bind_blob(int index, ByteView bytes) {
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller's bytes must stay
  // alive and unchanged while the statement uses them.
  sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), SQLITE_STATIC);
}

void Statement::bind_text(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void Statement::bind_int(int index, long long value) {
  sqlite3_bind_int64(stmt_, index, value);
}

Result<bool> Statement::next_row() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error());
}

Result<int> Statement::run() {
  // A returned row counts as a failure here too. After statements such as BEGIN the count is left
  // over from an earlier change; Connection::run drops it.
  if (sqlite3_step(stmt_) != SQLITE_DONE) return fail(error());
  return sqlite3_changes(connection_->db());
}

std::string Statement::error() const {
  if (table_.empty()) return connection_->error(what_);
  return connection_->error(std::string(what_) + " \"" + std::string(table_) + "\"");
}

ByteView column_blob(sqlite3_stmt* stmt, int column) {
  // The view points into SQLite's memory and ends with the next step or reset. NULL and a
  // zero-length BLOB both give an empty view.
  const void* data = sqlite3_column_blob(stmt, column);
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
  if (data == nullptr || size == 0) return {};
  return {static_cast<const std::uint8_t*>(data), size};
}

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, int flags,
                                                     int busy_timeout_ms) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message: read it first, then close.
    std::string text =
        "open " + path.string() + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(std::move(text));
  }
  std::unique_ptr<Connection> connection(new Connection(db));
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return connection;
}

Connection::~Connection() {
  // Statements go first: close_v2 would otherwise keep the connection open behind them.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Result<void> Connection::exec(const char* sql, std::string_view step) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error(step));
  return {};
}

Result<Statement> Connection::statement(std::string_view sql, std::string_view what, std::string_view table) {
  if (auto it = statements_.find(sql); it != statements_.end())
    return Statement(this, it->second, what, table);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    // A null statement serves only to format the error; its destructor skips it.
    Statement failed(this, nullptr, what, table);
    return fail(failed.error());
  }
  statements_.emplace(std::string(sql), stmt);
  return Statement(this, stmt, what, table);
}

Result<void> Connection::run(std::string_view sql, std::string_view step) {
  auto stmt = statement(sql, step);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto done = stmt->run();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::string Connection::error(std::string_view step) const {
  return std::string(step) + ": " + sqlite3_errmsg(db_);
}

Result<std::string> quote_table(std::string_view table) {
  if (table.empty()) return fail("empty table name");
  std::string quoted = "\"";
  for (char c : table) {
    if (c == '\0') return fail("table name contains a NUL character");
    // For example, a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace zurera::platform::store::detail
