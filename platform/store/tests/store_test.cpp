// The store on real files in a temporary directory.
#include "platform/store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "platform/core/test_support/temp_dir.hpp"

namespace zurera::platform::store {
namespace {

constexpr std::string_view kTable = "2_1_req_id";

// Each test has a directory of its own, and all stores opened by the helpers use the same file in
// it. Two calls of open() give two independent states with separate connections and write mutexes,
// while copies of one Store share them.
class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "store.db"; }

  Store open(OpenOptions options = {}) {
    auto store = Store::open(path(), options);
    EXPECT_TRUE(store) << store.error();
    return std::move(store.value());
  }

  // Opens the store with the table, commits `entries`, returns the handle.
  Store open_with(std::string_view table, const std::vector<Entry>& entries,
                  TableKind kind = TableKind::map) {
    Store store = open();
    auto txn = store.begin_write();
    EXPECT_TRUE(txn) << txn.error();
    EXPECT_TRUE(txn->ensure_table(table, kind));
    for (const auto& e : entries) EXPECT_TRUE(txn->put(table, e.key, e.value));
    EXPECT_TRUE(txn->commit());
    return store;
  }

  // Opens a new read transaction for every call, so it sees the latest commit and not the snapshot
  // of a transaction the test still holds.
  std::optional<Bytes> get(const Store& store, std::string_view table, std::string_view key) {
    auto txn = store.begin_read();
    EXPECT_TRUE(txn) << txn.error();
    auto value = txn->get(table, as_bytes(key));
    EXPECT_TRUE(value) << value.error();
    // A failed read and a missing key both come out as nullopt here; the expectation above is what
    // tells them apart.
    return value.value_or(std::nullopt);
  }

  // How many schema objects carry this name, read beside the store.
  int schema_entries(const std::string& name) {
    // A plain SQLite connection goes around the store's own code, so the answer does not depend on
    // what is being tested.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema WHERE name = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    // A query that yields no row gives -1, which no expected count can match.
    int n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
  }

  zurera::test::TempDir dir_;
};

TEST_F(StoreTest, RoundTripsKeysAndValues) {
  Store store = open_with(kTable, {});
  auto txn = store.begin_write();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(txn->put(kTable, as_bytes("req-1"), as_bytes("first")));
  ASSERT_TRUE(txn->put(kTable, as_bytes("req-1"), as_bytes("second")));  // replaces
  // Both columns are NOT NULL, so this succeeds only when empty views are bound as blobs of length
  // zero and not as NULL.
  ASSERT_TRUE(txn->put(kTable, {}, {}));                                 // empty key, empty value
  EXPECT_EQ(txn->get(kTable, as_bytes("req-1")).value(),
            std::optional(to_bytes("second")));  // own writes visible
  ASSERT_TRUE(txn->commit());

  EXPECT_EQ(get(store, kTable, "req-1"), to_bytes("second"));
  EXPECT_EQ(get(store, kTable, ""), Bytes{});  // present and empty, not absent
  EXPECT_EQ(get(store, kTable, "req-2"), std::nullopt);

  // begin_write() runs before the assignment replaces the old transaction, so it gets the writer
  // only because commit() has already released the lock.
  txn = store.begin_write();
  ASSERT_TRUE(txn);
  EXPECT_EQ(txn->remove(kTable, as_bytes("req-1")), true);
  // Removing an absent key is a success that reports false, not an error.
  EXPECT_EQ(txn->remove(kTable, as_bytes("req-1")), false);
  // The entry that is left is the one with the empty key.
  EXPECT_EQ(txn->count(kTable), 1u);
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(get(store, kTable, "req-1"), std::nullopt);
}

TEST_F(StoreTest, TableNamesAreQuotedNotSpliced) {
  // The fourth name would drop the first table if it were pasted into the statement as it stands.
  // The others cover a quote inside the name, a space, letters outside ASCII and an SQL keyword.
  const std::string names[] = {"2_1_req_id", "we\"ird", "a b", "t\"; DROP TABLE \"2_1_req_id\"; --",
                               "ünï",        "select"};
  Store store = open();
  auto txn = store.begin_write();
  ASSERT_TRUE(txn);
  for (const auto& name : names) {
    ASSERT_TRUE(txn->ensure_table(name)) << name;
    ASSERT_TRUE(txn->put(name, as_bytes("k"), as_bytes(name))) << name;
  }
  ASSERT_TRUE(txn->commit());
  for (const auto& name : names) {
    // Each value is its table's own name, so an entry that landed in another table would show up
    // here.
    EXPECT_EQ(get(store, name, "k"), to_bytes(name)) << name;
    EXPECT_EQ(schema_entries(name), 1) << name;
  }
  txn = store.begin_write();
  ASSERT_TRUE(txn);
  EXPECT_FALSE(txn->ensure_table(""));
  // The length is given because a view made from the literal alone would end at the NUL and name a
  // valid table "a".
  EXPECT_FALSE(txn->ensure_table(std::string_view("a\0b", 3)));
}

TEST_F(StoreTest, KeysSortByteWise) {
  // Listed in the expected order: a key comes before the longer keys that start with it, and bytes
  // compare unsigned. Signed bytes would put 0x80 and 0xff before 0x00.
  std::vector<Bytes> keys = {
      {},           {0x00}, {0x00, 0x00}, {0x00, 0xff}, {0x01},       {0x01, 0x00}, {0x7f},
      {0x7f, 0xff}, {0x80}, {0x80, 0x00}, {0xff},       {0xff, 0x00}, {0xff, 0xff}, {0xff, 0xff, 0xff}};
  std::vector<Entry> shuffled;
  for (const auto& k : keys) shuffled.push_back({k, k});
  // Entries go in out of order, so a scan cannot pass by returning them as they were inserted; the
  // fixed seed makes a failure repeatable.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  Store store = open_with(kTable, shuffled);

  auto entries = [](std::initializer_list<Bytes> ks) {
    std::vector<Entry> out;
    for (const auto& k : ks) out.push_back({k, k});
    return out;
  };
  std::vector<Entry> ascending;
  for (const auto& k : keys) ascending.push_back({k, k});
  std::vector<Entry> descending(ascending.rbegin(), ascending.rend());

  const auto asc = Order::ascending;
  const auto desc = Order::descending;
  // An absent start and an absent limit, named to keep the table of cases readable.
  const std::optional<Bytes> any;
  const std::optional<std::size_t> all;
  struct Case {
    const char* name;
    Range range;
    std::vector<Entry> expected;
  };
  // A start key is inclusive in both directions: from 80 descending gives 80, 7f ff, 7f. It need
  // not exist: 01 00 00 lies between 01 00 and 7f, so ascending begins at 7f. Together with a
  // prefix both conditions hold, so ff 01 cuts ff and ff 00 off the prefix ff.
  const Case cases[] = {
      {"all ascending", {{}, any, asc, all}, ascending},
      {"all descending", {{}, any, desc, all}, descending},
      {"prefix 00", {{0x00}, any, asc, all}, entries({{0x00}, {0x00, 0x00}, {0x00, 0xff}})},
      {"prefix 7f", {{0x7f}, any, asc, all}, entries({{0x7f}, {0x7f, 0xff}})},
      {"prefix ff (no upper bound)",
       {{0xff}, any, asc, all},
       entries({{0xff}, {0xff, 0x00}, {0xff, 0xff}, {0xff, 0xff, 0xff}})},
      {"prefix ff ff descending",
       {{0xff, 0xff}, any, desc, all},
       entries({{0xff, 0xff, 0xff}, {0xff, 0xff}})},
      {"from 80", {{}, Bytes{0x80}, asc, 3}, entries({{0x80}, {0x80, 0x00}, {0xff}})},
      {"from 80 descending", {{}, Bytes{0x80}, desc, 3}, entries({{0x80}, {0x7f, 0xff}, {0x7f}})},
      {"from between keys", {{}, Bytes{0x01, 0x00, 0x00}, asc, 1}, entries({{0x7f}})},
      {"prefix and from", {{0xff}, Bytes{0xff, 0x01}, asc, all}, entries({{0xff, 0xff}, {0xff, 0xff, 0xff}})},
      {"prefix without keys", {{0x02}, any, asc, all}, {}},
      {"limit 0", {{}, any, asc, 0}, {}},
  };
  auto txn = store.begin_read();
  ASSERT_TRUE(txn);
  for (const auto& c : cases) {
    auto got = txn->scan(kTable, c.range);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
  int visited = 0;
  // The visitor returns true for the first entry (1 < 2) and false for the second, so the walk
  // ends after 2 of the 14 entries and still counts as a success.
  ASSERT_TRUE(txn->for_each(kTable, {}, [&](ByteView, ByteView) { return ++visited < 2; }));
  EXPECT_EQ(visited, 2);
}

TEST_F(StoreTest, DroppedWriteTransactionLeavesFileUnchanged) {
  {
    Store store = open_with(kTable, {{to_bytes("a"), to_bytes("1")}});
    {
      auto txn = store.begin_write();
      ASSERT_TRUE(txn);
      ASSERT_TRUE(txn->put(kTable, as_bytes("a"), as_bytes("2")));
      ASSERT_TRUE(txn->put(kTable, as_bytes("b"), as_bytes("3")));
      ASSERT_TRUE(txn->remove(kTable, as_bytes("a")));
      // Creating a table belongs to the transaction too, so the rollback must take it away along
      // with the entries; the last check of the test looks for it.
      ASSERT_TRUE(txn->ensure_table("dropped"));
    }  // dropped uncommitted
    EXPECT_EQ(get(store, kTable, "a"), to_bytes("1"));
    EXPECT_EQ(get(store, kTable, "b"), std::nullopt);
    // The writer is free again and starts from the committed state.
    auto txn = store.begin_write();
    ASSERT_TRUE(txn) << txn.error();
    EXPECT_EQ(txn->get(kTable, as_bytes("b")).value(), std::nullopt);
    ASSERT_TRUE(txn->put(kTable, as_bytes("c"), as_bytes("4")));
    ASSERT_TRUE(txn->commit());
  }
  // The first store and its transactions are gone by now, so these reads come from a newly opened
  // file and not from a connection's leftover state.
  Store store = open();
  EXPECT_EQ(get(store, kTable, "a"), to_bytes("1"));
  EXPECT_EQ(get(store, kTable, "b"), std::nullopt);
  EXPECT_EQ(get(store, kTable, "c"), to_bytes("4"));
  EXPECT_EQ(schema_entries("dropped"), 0);
}

TEST_F(StoreTest, ReadTransactionSeesItsSnapshot) {
  Store store = open_with(kTable, {{to_bytes("a"), to_bytes("1")}});
  // begin_read() reads once before it returns, which fixes the snapshot here: one entry, a = 1,
  // whatever is committed later.
  auto before = store.begin_read();
  ASSERT_TRUE(before);

  auto txn = store.begin_write();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(txn->put(kTable, as_bytes("a"), as_bytes("2")));
  ASSERT_TRUE(txn->put(kTable, as_bytes("b"), as_bytes("2")));
  EXPECT_EQ(before->get(kTable, as_bytes("a")).value(), std::optional(to_bytes("1")));  // uncommitted: unseen
  ASSERT_TRUE(txn->commit());

  EXPECT_EQ(before->get(kTable, as_bytes("a")).value(),
            std::optional(to_bytes("1")));  // committed later: unseen
  EXPECT_EQ(before->count(kTable), 1u);
  // The helper begins a new transaction, whose snapshot includes the commit that the older one
  // must not see.
  EXPECT_EQ(get(store, kTable, "a"), to_bytes("2"));
  EXPECT_EQ(get(store, kTable, "b"), to_bytes("2"));
}

// Read a counter, add one, write it back: the read-then-write must be atomic.
void increment(const Store& store, int times) {
  for (int i = 0; i < times; ++i) {
    // The write lock is held from here, before the counter is read, so no other writer can get
    // between the get and the put. The function returns void because the ASSERT macros need that,
    // and a failed one leaves only this function.
    auto txn = store.begin_write();
    ASSERT_TRUE(txn) << txn.error();
    auto current = txn->get(kTable, as_bytes("counter"));
    ASSERT_TRUE(current);
    std::uint64_t n = 0;
    // A counter that is missing counts as 0. The eight bytes are copied in and out in the
    // machine's own order, which is enough for a file that the same test reads back.
    if (*current) std::memcpy(&n, (*current)->data(), sizeof n);
    ++n;
    ASSERT_TRUE(
        txn->put(kTable, as_bytes("counter"), ByteView(reinterpret_cast<const std::uint8_t*>(&n), sizeof n)));
    ASSERT_TRUE(txn->commit());
  }
}

// The two threads on the shared handle compete for its write mutex, while the third has another
// mutex and meets them only at SQLite's lock on the file. Both ways of waiting must hold for the
// total to reach 3 * 60 = 180.
TEST_F(StoreTest, ConcurrentWritersLoseNoUpdate) {
  constexpr int kTimes = 60;
  Store shared = open_with(kTable, {});
  Store separate = open();  // a second connection to the file, as another process would have
  std::thread a([&] { increment(shared, kTimes); });
  std::thread b([&] { increment(shared, kTimes); });
  std::thread c([&] { increment(separate, kTimes); });
  a.join();
  b.join();
  c.join();
  auto value = get(shared, kTable, "counter");
  ASSERT_TRUE(value);
  std::uint64_t n = 0;
  std::memcpy(&n, value->data(), sizeof n);
  EXPECT_EQ(n, 3u * kTimes);
}

TEST_F(StoreTest, ReopenKeepsDataAndCreatesNoTableTwice) {
  // The second call finds both tables in place, so it exercises the shape check for a map and for
  // a multimap instead of creating anything.
  auto ensure_all = [](const Store& store) {
    auto txn = store.begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(txn->ensure_table("1_1_peer_id"));
    ASSERT_TRUE(txn->ensure_table("1_1_last_seen_unix", TableKind::multimap));
    ASSERT_TRUE(txn->commit());
  };
  {
    Store store = open();
    ensure_all(store);
    auto txn = store.begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(txn->put("1_1_peer_id", as_bytes("peer"), as_bytes("record")));
    ASSERT_TRUE(txn->commit());
  }
  // The block above has closed the first handle, so this is a true reopening of the file.
  Store store = open();
  ensure_all(store);
  EXPECT_EQ(get(store, "1_1_peer_id", "peer"), to_bytes("record"));
  EXPECT_EQ(schema_entries("1_1_peer_id"), 1);
  EXPECT_EQ(schema_entries("1_1_last_seen_unix"), 1);
}

TEST_F(StoreTest, ExistingTableOfAnotherShapeIsRefused) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    // This table is made before the store first opens the file. Its columns are a and b, so it
    // fails the comparison with k and v.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE foreign_t (a INTEGER, b TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  Store store = open_with("plain", {});
  auto txn = store.begin_write();
  ASSERT_TRUE(txn);
  EXPECT_FALSE(txn->ensure_table("foreign_t"));
  // The same columns are not enough: in a map only k belongs to the primary key, in a multimap v
  // does too.
  EXPECT_FALSE(txn->ensure_table("plain", TableKind::multimap));
  // A refused table does not end the transaction, which can go on to be used.
  EXPECT_TRUE(txn->ensure_table("plain", TableKind::map));
}

TEST_F(StoreTest, MultimapKeepsDistinctValuesInOrder) {
  const std::string_view index = "2_1_status";
  // The pair pending/req-a is put twice. The key of a multimap is the whole pair, so the second
  // put replaces the first and three of the four entries remain.
  Store store = open_with(index,
                          {{to_bytes("pending"), to_bytes("req-b")},
                           {to_bytes("pending"), to_bytes("req-a")},
                           {to_bytes("pending"), to_bytes("req-a")},
                           {to_bytes("settled"), to_bytes("req-c")}},
                          TableKind::multimap);
  auto txn = store.begin_write();
  ASSERT_TRUE(txn);
  // req-b went in first, so this order comes from sorting by value and not from insertion.
  EXPECT_EQ(txn->values(index, as_bytes("pending")),
            (std::vector<Bytes>{to_bytes("req-a"), to_bytes("req-b")}));
  EXPECT_EQ(txn->count(index), 3u);
  EXPECT_EQ(txn->remove_value(index, as_bytes("pending"), as_bytes("req-a")), true);
  EXPECT_EQ(txn->remove_value(index, as_bytes("pending"), as_bytes("req-a")), false);
  // Removing by key alone takes out every value of that key, here just req-c, and leaves the
  // values of the other keys.
  EXPECT_EQ(txn->remove(index, as_bytes("settled")), true);
  auto all = txn->scan(index);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<Entry>{{to_bytes("pending"), to_bytes("req-b")}}));
}

TEST_F(StoreTest, ErrorsAreResults) {
  // The file has no SQLite header, so the open fails when the journal mode is set and the header
  // is read.
  test::write_file(dir_ / "garbage.db", std::string(4096, 'x'));
  auto garbage = Store::open(dir_ / "garbage.db");
  EXPECT_FALSE(garbage);
  // SQLite creates a missing file but not the directories above it.
  EXPECT_FALSE(Store::open(dir_ / "missing" / "dir" / "store.db"));

  Store store = open_with(kTable, {});
  auto read = store.begin_read();
  ASSERT_TRUE(read);
  auto missing = read->get("no_such_table", as_bytes("k"));
  ASSERT_FALSE(missing);
  // The message has to name the table, or a caller could not tell which one was meant.
  EXPECT_NE(missing.error().find("no_such_table"), std::string::npos) << missing.error();

  auto txn = store.begin_write();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(txn->commit());
  // commit() has cleared the transaction's connection, so later calls return errors instead of
  // reaching the writer without its lock.
  EXPECT_FALSE(txn->put(kTable, as_bytes("k"), as_bytes("v")));
  EXPECT_FALSE(txn->commit());
}

TEST_F(StoreTest, SecondWriterWaitsBoundedThenFails) {
  OpenOptions options;
  // The second begin_write() waits for this long before it fails, and the default of five seconds
  // would hold up the test.
  options.busy_timeout = std::chrono::milliseconds(20);
  Store store = open(options);
  {
    auto first = store.begin_write();
    ASSERT_TRUE(first);
    auto second = store.begin_write();
    EXPECT_FALSE(second);
  }
  // The first transaction was dropped at the end of the block, which rolled it back and freed the
  // writer.
  EXPECT_TRUE(store.begin_write());
}

TEST_F(StoreTest, OwnerOnlyFiles) {
  // The file exists beforehand with wider permissions, so this tests the tightening and not only
  // the mode of a new file.
  test::write_file(path(), "");
  ::chmod(path().c_str(), 0644);
  OpenOptions options;
  options.owner_only = true;
  Store store = open(options);
  auto txn = store.begin_write();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(txn->ensure_table(kTable));
  ASSERT_TRUE(txn->commit());
  // SQLite makes the -wal and -shm files itself and gives them the permissions of the database
  // file, so that one has to be restricted before SQLite opens it. The check runs while the store
  // is open, because the last connection to close normally removes both.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((path().string() + suffix).c_str(), &st), 0) << suffix;
    // The mask leaves out the file type, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

}  // namespace
}  // namespace zurera::platform::store
