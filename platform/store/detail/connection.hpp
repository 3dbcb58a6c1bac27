#pragma once
// One SQLite connection with its cache of prepared statements. A connection
// is used by one thread at a time (the store hands it out under a lock).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/result.hpp"
#include "platform/store/bytes.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zurera::platform::store::detail {

class Connection;

// A statement taken from a connection's cache for one use: it is reset and
// cleared of its bindings when the use ends, so the next user finds it fresh.
// Error texts name the step ("put into \"2_1_req_id\": ..."), made only when
// one is asked for: the texts it is made from must outlive the statement.
class Statement {
 public:
  Statement(Connection* connection, sqlite3_stmt* stmt, std::string_view what, std::string_view table = {})
      : connection_(connection), stmt_(stmt), what_(what), table_(table) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  sqlite3_stmt* get() const { return stmt_; }
  // Binds a byte string as a BLOB (an empty one stays a zero-length BLOB, never NULL).
  void bind_blob(int index, ByteView bytes);
  void bind_text(int index, std::string_view text);
  void bind_int(int index, long long value);

  // Next row: true on a row, false at the end.
  Result<bool> next_row();
  // Runs a statement that returns no rows; the number of rows it changed.
  Result<int> run();
  std::string error() const;

 private:
  Connection* connection_;
  sqlite3_stmt* stmt_;
  std::string_view what_;
  std::string_view table_;
};

// The bytes of BLOB column `column` of the current row.
ByteView column_blob(sqlite3_stmt* stmt, int column);

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path, int flags,
                                                  int busy_timeout_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }

  // Runs SQL without results or parameters (PRAGMA with a constant, CREATE TABLE).
  Result<void> exec(const char* sql, std::string_view step);
  // The same for one statement run again and again (BEGIN, COMMIT, ROLLBACK),
  // prepared once.
  Result<void> run(std::string_view sql, std::string_view step);

  // A prepared statement for this SQL, from the cache or prepared now. The
  // step texts must outlive the statement.
  Result<Statement> statement(std::string_view sql, std::string_view what, std::string_view table = {});

  // "step: SQLite's message".
  std::string error(std::string_view step) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>()(sql); }
  };
  sqlite3* db_;
  // By SQL text; looked up without making a string.
  std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>> statements_;
};

// A table name as a quoted SQL identifier ("2_1_req_id" → "\"2_1_req_id\"",
// inner quotes doubled). Names are never spliced in any other way.
Result<std::string> quote_table(std::string_view table);

}  // namespace zurera::platform::store::detail
