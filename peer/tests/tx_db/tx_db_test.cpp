// Opening the transaction database: path rules, tables, reopen, index tables
// kept in step with their primary tables.
#include "tx_db/tx_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <set>

#include "config/client_config_file.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer/tests/support/tx_db_fixture.hpp"
#include "tx_db/table_ops.hpp"

namespace zurera {
namespace {

using test::ScopedEnv;

// Names of the tables in the file, through SQLite itself.
std::set<std::string> tables_in(const std::filesystem::path& path) {
  // A separate read-only connection keeps this check independent of the store's own code, and it
  // cannot create the file when it is missing.
  sqlite3* raw = nullptr;
  std::set<std::string> names;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(
      sqlite3_prepare_v2(raw, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &stmt, nullptr),
      SQLITE_OK);
  // SQLite's text pointer lasts only until the next step, so the name is copied into the set at
  // once.
  while (sqlite3_step(stmt) == SQLITE_ROW)
    names.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  // The statement must be finalized first: sqlite3_close refuses to close a connection that still
  // has one open.
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  return names;
}

// Compared as a set, so the order of creation does not matter, but a missing table and an extra
// one both fail.
const std::set<std::string> kTables = {"1_1_peer_id",
                                       "1_1_last_seen_unix",
                                       "2_1_req_id",
                                       "2_1_status",
                                       "2_1_provider_peer_id",
                                       "2_1_model",
                                       "2_1_reported_at_unix",
                                       "2_1_consumer_peer_id",
                                       "2_1_counterparty_peer_id",
                                       "3_1_peer_id",
                                       "3_1_source",
                                       "4_1_server_id",
                                       "5_1_zurera_peer_id",
                                       "6_1_room_id",
                                       "7_1_record_id",
                                       "8_1_server_id",
                                       "9_1_id",
                                       "9_1_updated_at_unix"};

TEST(TxDbPath, EnvironmentAndConfigurationDirectory) {
  struct Case {
    // nullopt stands for a variable that is not set, which is a different case from one set to an
    // empty or blank text.
    std::optional<std::string> tx_db_path;
    std::optional<std::string> config_path;
    std::string expected;
  };
  // A path of blanks counts as none, yet a real path is used as given, outer spaces included.
  // Without one, the file goes beside the configuration file: "cfg/dir/client_config.json" gives
  // "cfg/dir/zurera_transactions.db". A configuration path with no directory part, or just "/",
  // gives the bare file name.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "zurera_transactions.db"},
      {"  \t ", std::nullopt, "zurera_transactions.db"},
      {"", "cfg/dir/client_config.json", "cfg/dir/zurera_transactions.db"},
      {" /tmp/x.db ", "cfg/client_config.json", " /tmp/x.db "},
      {std::nullopt, "client_config.json", "zurera_transactions.db"},
      {std::nullopt, "/etc/zurera/c.json", "/etc/zurera/zurera_transactions.db"},
      {std::nullopt, "/", "zurera_transactions.db"},
  };
  for (const auto& c : cases) {
    ScopedEnv tx("ZURERA_TX_DB_PATH", c.tx_db_path);
    ScopedEnv config("ZURERA_CONFIG_PATH", c.config_path);
    EXPECT_EQ(tx_db_path(), c.expected)
        << c.tx_db_path.value_or("(unset)") << " / " << c.config_path.value_or("(unset)");
  }
}

TEST(TxDbOpen, CreatesDirectoriesTablesAndAnOwnerOnlyFile) {
  test::TempDir dir;
  const auto path = dir / "a/b/c/zurera_transactions.db";
  {
    // The inner scope destroys the database object before the file is examined from outside.
    auto db = open_tx_db_at(path.string());
    ASSERT_TRUE(db) << db.error();
  }
  EXPECT_EQ(tables_in(path), kTables);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(TxDbOpen, ReopenKeepsRecordsAndLeavesForeignTablesAlone) {
  test::TempDir dir;
  const auto path = (dir / "zurera_transactions.db").string();
  {
    auto db = open_tx_db_at(path);
    ASSERT_TRUE(db) << db.error();
    auto txn = db->store().begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(tx_db::upsert_record(*txn, PeerRecord{"p", 1, 2}));
    // The name has the shape of a model table, but with version 2, which no registered model has.
    // Opening must neither drop it nor take it for one of its own.
    ASSERT_TRUE(txn->ensure_table("1_2_peer_id"));
    ASSERT_TRUE(txn->put("1_2_peer_id", to_bytes("k"), to_bytes("v")));
    ASSERT_TRUE(txn->commit());
  }
  // The first handle and its transaction ended with the scope above, so what is read now comes
  // from the file.
  auto db = open_tx_db_at(path);
  ASSERT_TRUE(db) << db.error();
  auto txn = db->store().begin_read();
  ASSERT_TRUE(txn);
  // Two layers: the outer result tells whether the read worked, the optional inside it whether the
  // record exists.
  EXPECT_EQ(*tx_db::get_record<PeerRecord>(*txn, to_bytes("p")), std::optional(PeerRecord{"p", 1, 2}));
  EXPECT_EQ(*txn->get("1_2_peer_id", to_bytes("k")), std::optional(to_bytes("v")));
  auto names = tables_in(path);
  EXPECT_EQ(names.size(), kTables.size() + 1);
}

TEST(TxDbOpen, RefusesAFileThatIsNoDatabaseOrATableOfAnotherShape) {
  test::TempDir dir;
  // A full 4096 bytes without SQLite's header, because an empty file would pass as a new database.
  test::write_file(dir / "junk.db", std::string(4096, 'x'));
  EXPECT_FALSE(open_tx_db_at((dir / "junk.db").string()));

  const auto path = (dir / "shape.db").string();
  {
    auto store = platform::store::Store::open(path);
    ASSERT_TRUE(store);
    auto txn = store->begin_write();
    // An index table has to be a multimap, as several records can share one value. Here it already
    // exists as a plain map, which could hold just one of them, so opening has to fail and name
    // the table.
    ASSERT_TRUE(txn->ensure_table("2_1_status", platform::store::TableKind::map));
    ASSERT_TRUE(txn->commit());
  }
  auto db = open_tx_db_at(path);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().find("2_1_status"), std::string::npos) << db.error();
}

class IndexTables : public test::TxDbTest {
 protected:
  // Opens a fresh read transaction per call, so it sees what the last write() committed. Entries
  // come sorted by key, then by value; the expected lists below rely on that order.
  std::vector<platform::store::Entry> index(const std::string& table) {
    auto txn = db().store().begin_read();
    auto entries = txn->scan(table);
    EXPECT_TRUE(entries);
    return entries ? *entries : std::vector<platform::store::Entry>();
  }
  template <class Fn>
  void write(Fn fn) {
    // A fatal assertion in here leaves only this helper, not the test that called it; the
    // transaction is then dropped without a commit.
    auto txn = db().store().begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(fn(*txn));
    ASSERT_TRUE(txn->commit());
  }
};

TEST_F(IndexTables, MoveWithReplacedRecordsAndGoWithRemovedOnes) {
  write([](auto& txn) { return tx_db::upsert_record(txn, BlockedPeerRecord{"p1", 1, "local", ""}); });
  write([](auto& txn) { return tx_db::upsert_record(txn, BlockedPeerRecord{"p2", 1, "local", ""}); });
  // An index entry maps the field's value to the record's primary key, so both peers stand under
  // the one key "local".
  EXPECT_EQ(index("3_1_source"), (std::vector<platform::store::Entry>{{to_bytes("local"), to_bytes("p1")},
                                                                      {to_bytes("local"), to_bytes("p2")}}));
  // The new source differs from the stored one, so the upsert has to delete the entry under
  // "local" as well as add one under "system"; otherwise p1 would be listed under both.
  write([](auto& txn) {
    return tx_db::upsert_record(txn, BlockedPeerRecord{"p1", 2, "system", "banned by lobby"});
  });
  EXPECT_EQ(index("3_1_source"), (std::vector<platform::store::Entry>{{to_bytes("local"), to_bytes("p2")},
                                                                      {to_bytes("system"), to_bytes("p1")}}));
  write([](auto& txn) { return tx_db::remove_record<BlockedPeerRecord>(txn, to_bytes("p2")); });
  EXPECT_EQ(index("3_1_source"), (std::vector<platform::store::Entry>{{to_bytes("system"), to_bytes("p1")}}));

  PeerTransaction tx;
  tx.req_id = "r";
  tx.status = "pending";
  tx.reported_at_unix = 5;
  write([&](auto& txn) { return tx_db::upsert_record(txn, tx); });
  tx.status = "settled";
  tx.reported_at_unix = 6;
  write([&](auto& txn) { return tx_db::upsert_record(txn, tx); });
  EXPECT_EQ(index("2_1_status"), (std::vector<platform::store::Entry>{{to_bytes("settled"), to_bytes("r")}}));
  // The entry for time 5 must be gone. key_of gives the number the same byte form that the index
  // uses.
  EXPECT_EQ(index("2_1_reported_at_unix"),
            (std::vector<platform::store::Entry>{{tx_db::key_of(std::uint64_t{6}), to_bytes("r")}}));
  // These fields are empty and did not change between the two writes: an empty text still gets its
  // entry, and the second write must leave exactly one.
  for (const char* table :
       {"2_1_provider_peer_id", "2_1_model", "2_1_consumer_peer_id", "2_1_counterparty_peer_id"}) {
    EXPECT_EQ(index(table).size(), 1u) << table;
  }
}

TEST_F(IndexTables, ADamagedStoredValueStillLosesItsIndexEntries) {
  write([](auto& txn) { return tx_db::upsert_record(txn, BlockedPeerRecord{"p1", 1, "local", ""}); });
  // Written past upsert_record, so the index still says "local" while the stored value no longer
  // decodes. The next upsert cannot learn the old source from that value and must find the stale
  // entry without it.
  write([](auto& txn) { return txn.put("3_1_peer_id", to_bytes("p1"), to_bytes("garbage")); });
  write([](auto& txn) { return tx_db::upsert_record(txn, BlockedPeerRecord{"p1", 1, "system", ""}); });
  EXPECT_EQ(index("3_1_source"), (std::vector<platform::store::Entry>{{to_bytes("system"), to_bytes("p1")}}));
}

// This model has no index tables, so the count is taken on its primary table, where the second
// write must overwrite the first.
TEST_F(IndexTables, ASecretRecordReplacesItsSingleEntry) {
  write([](auto& txn) { return tx_db::upsert_record(txn, LlmServerSecretRecord{"s", {1}, {2}}); });
  write([](auto& txn) { return tx_db::upsert_record(txn, LlmServerSecretRecord{"s", {3}, {4}}); });
  EXPECT_EQ(index("4_1_server_id").size(), 1u);
  auto txn = db().store().begin_read();
  EXPECT_EQ(*tx_db::get_record<LlmServerSecretRecord>(*txn, to_bytes("s")),
            std::optional(LlmServerSecretRecord{"s", {3}, {4}}));
}

}  // namespace
}  // namespace zurera
