// Blocked peers, chat sessions and key records.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "peer/tests/support/tx_db_fixture.hpp"
#include "tx_db/blocked_peer_cache.hpp"
#include "tx_db/blocked_peers.hpp"
#include "tx_db/chat_sessions.hpp"
#include "tx_db/key_records.hpp"
#include "tx_db/table_ops.hpp"

namespace zurera {
namespace {

// Gives the tests two ways to write to the store directly: raw bytes that need not decode, and
// whole records with chosen times that the library's own writers would not produce.
class Families : public test::TxDbTest {
 protected:
  // Does not drop the blocked list held in memory; a test that wants the bytes noticed must do so
  // itself. An ASSERT that fails in here ends only this helper, not the test.
  void put_raw(const std::string& table, const std::string& key, const Bytes& value) {
    auto txn = db().store().begin_write();
    ASSERT_TRUE(txn->put(table, to_bytes(key), value));
    ASSERT_TRUE(txn->commit());
  }
  // Written around the library's writers, so the blocked list held in memory is dropped by hand.
  template <class R>
  void put(const R& record) {
    auto txn = db().store().begin_write();
    ASSERT_TRUE(tx_db::upsert_record(*txn, record));
    ASSERT_TRUE(txn->commit());
    // Has to come after the commit: a list read between the two would still lack the new record
    // and could be kept.
    tx_db_forget_blocked_peers(db());
  }
};

TEST_F(Families, BlockUnblockAndList) {
  ASSERT_TRUE(wait(tx_db_block_peer(db(), "p1", "local", std::nullopt)));
  // A second block of the same peer replaces the record, so one entry is left with the later
  // source and reason.
  ASSERT_TRUE(wait(tx_db_block_peer(db(), "p1", "system", std::string("banned by lobby"))));
  auto list = wait(tx_db_list_blocked_peers(db()));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].source, "system");
  EXPECT_EQ((*list)[0].reason, "banned by lobby");
  EXPECT_TRUE(*wait(tx_db_is_peer_blocked(db(), "p1")));
  EXPECT_FALSE(*wait(tx_db_is_peer_blocked(db(), "p2")));

  // Unblocking a peer that was not blocked is a success that answers false, not an error.
  EXPECT_FALSE(*wait(tx_db_unblock_peer(db(), "p2")));
  EXPECT_TRUE(*wait(tx_db_unblock_peer(db(), "p1")));
  EXPECT_FALSE(*wait(tx_db_is_peer_blocked(db(), "p1")));

  // Newest first, and peers blocked at the same time go by id: "c" at 20, then "a" and "b" at 10.
  // "b" is written before "a" so that the order of writing cannot give the expected result.
  put(BlockedPeerRecord{"b", 10, "local", ""});
  put(BlockedPeerRecord{"a", 10, "local", ""});
  put(BlockedPeerRecord{"c", 20, "local", "x"});
  list = wait(tx_db_list_blocked_peers(db()));
  std::vector<std::string> order;
  for (const auto& record : *list) order.push_back(record.peer_id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(Families, BlockedCheckFailsClosedOnAStoreError) {
  put(BlockedPeerRecord{"ok", 1, "local", ""});
  // Three bytes that do not decode as a record, next to a good one.
  put_raw("3_1_peer_id", "broken", Bytes{1, 2, 3});
  tx_db_forget_blocked_peers(db());
  testing::internal::CaptureStderr();
  auto blocked = wait(tx_db_is_peer_blocked(db(), "broken"));
  const std::string err = testing::internal::GetCapturedStderr();
  // The check itself succeeds and answers "blocked"; the store error shows only in the notice on
  // stderr.
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(*blocked);
  EXPECT_NE(err.find("refusing the peer"), std::string::npos) << err;
  // Listing has no such fallback and returns the error rather than a list without the bad record.
  EXPECT_FALSE(wait(tx_db_list_blocked_peers(db())));
}

// The list is held in memory and read again after every change, through
// each writer: a block (a user's, or a lobby's ban) takes effect on the very
// next check, and so does an unblock.
TEST_F(Families, AChangeOfTheBlockedListTakesEffectOnTheNextCheck) {
  ASSERT_TRUE(wait(tx_db_block_peer(db(), "held", "local", std::nullopt)));
  // This check loads the list into memory. The next line makes sure it is held, for otherwise the
  // checks that follow would pass even if the writers never dropped it.
  EXPECT_FALSE(*wait(tx_db_is_peer_blocked(db(), "p1")));
  ASSERT_TRUE(db().blocked_peers().held());

  ASSERT_TRUE(wait(tx_db_block_peer(db(), "p1", "system", std::string("banned by lobby"))));
  EXPECT_TRUE(*wait(tx_db_is_peer_blocked(db(), "p1")));
  auto list = wait(tx_db_list_blocked_peers(db()));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE(
      std::ranges::any_of(*list, [](const BlockedPeerRecord& r) { return r.reason == "banned by lobby"; }));

  ASSERT_TRUE(*wait(tx_db_unblock_peer(db(), "p1")));
  EXPECT_FALSE(*wait(tx_db_is_peer_blocked(db(), "p1")));
  // Only "held" is left, so the unblock removed no more than its own peer.
  EXPECT_EQ(wait(tx_db_list_blocked_peers(db()))->size(), 1u);

  // While the list is held the store is not read: a record that cannot be
  // decoded goes unnoticed until the list is read again, which then fails
  // closed.
  put_raw("3_1_peer_id", "broken", Bytes{1, 2, 3});
  testing::internal::CaptureStderr();
  EXPECT_TRUE(*wait(tx_db_is_peer_blocked(db(), "held")));
  EXPECT_FALSE(*wait(tx_db_is_peer_blocked(db(), "p2")));
  tx_db_forget_blocked_peers(db());
  // "p2" was never blocked and has no bad record of its own: one record that cannot be decoded
  // makes the whole list unreadable, and then any peer asked about is refused.
  EXPECT_TRUE(*wait(tx_db_is_peer_blocked(db(), "p2")));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("refusing the peer"), std::string::npos);
}

// A list read while a change commits is not kept: it may predate the change.
TEST(BlockedPeerCacheTest, AListReadAcrossAChangeIsNotKept) {
  tx_db::BlockedPeerCache cache;
  // The generation must be taken before the store is read. An invalidation in between moves it on,
  // and install then sees that the list was read under an old one.
  const auto read_at = cache.generation();
  cache.invalidate();  // a block committed while the list was read
  const auto answered = cache.install(read_at, {BlockedPeerRecord{"old", 1, "local", ""}});
  EXPECT_TRUE(answered->peer_ids.contains("old"));  // the reader still gets what it read
  EXPECT_FALSE(cache.held());
  // Installed under the current generation, the list is kept. An empty list counts as held too, so
  // having no blocked peers is an answer that can be remembered.
  const auto current = cache.install(cache.generation(), {});
  EXPECT_EQ(cache.held(), current);
}

TEST_F(Families, ChatSessionsSaveKeepCreationAndList) {
  const std::vector<ChatMessage> messages = {{"user", "hi \"there\""}, {"assistant", "hello ☃"}};
  auto first = wait(tx_db_save_chat_session(db(), "s1", "Title", "llama", messages, std::nullopt));
  ASSERT_TRUE(first) << first.error();
  // A first save without a given creation time uses the time of saving for both fields.
  EXPECT_EQ(first->created_at_unix, first->updated_at_unix);
  EXPECT_EQ(first->messages, messages);
  {
    // The inner block ends the read transaction before the writes below.
    auto txn = db().store().begin_read();
    auto record = tx_db::get_record<ChatSessionRecord>(*txn, to_bytes("s1"));
    // Pins the stored form: compact JSON with the role before the content, quotes escaped and
    // other characters left as UTF-8.
    EXPECT_EQ((*record)->messages_json,
              R"([{"role":"user","content":"hi \"there\""},{"role":"assistant","content":"hello ☃"}])");
  }
  // Puts a creation time of 5 in the store, which cannot be mistaken for the present, to show that
  // the next save keeps it.
  put(ChatSessionRecord{"s1", "Title", "llama", 5, 6, R"([{"role":"user","content":"x"}])"});
  auto again = wait(tx_db_save_chat_session(db(), "s1", "T2", "llama", {}, std::nullopt));
  EXPECT_EQ(again->created_at_unix, 5u);
  EXPECT_GE(again->updated_at_unix, first->updated_at_unix);
  // A creation time given by the caller wins over the stored one, 42 over 5.
  auto explicit_time = wait(tx_db_save_chat_session(db(), "s1", "T3", "llama", {}, 42));
  EXPECT_EQ(explicit_time->created_at_unix, 42u);

  // Messages that cannot be parsed leave a session that still loads and lists, with no messages,
  // so one bad record does not spoil the whole list.
  put(ChatSessionRecord{"s2", "bad", "m", 1, 100, "not json"});
  // Has the same update time as "s2" and is written after it, so its earlier place in the list can
  // only come from the order by id.
  put(ChatSessionRecord{"s0", "two", "m", 1, 100,
                        R"([{"role":"a","content":"b"},{"role":"c","content":"d"}])"});
  auto bad = wait(tx_db_get_chat_session(db(), "s2"));
  ASSERT_TRUE(bad && *bad);
  EXPECT_TRUE((*bad)->messages.empty());

  auto list = wait(tx_db_list_chat_sessions(db()));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "s1");  // saved now, the others at 100
  EXPECT_EQ((*list)[0].message_count, 0u);
  EXPECT_EQ((*list)[1].id, "s0");
  EXPECT_EQ((*list)[1].message_count, 2u);
  EXPECT_EQ((*list)[2].id, "s2");
  EXPECT_EQ((*list)[2].message_count, 0u);

  // A session that does not exist is an empty result, and deleting it answers false; neither is an
  // error.
  EXPECT_FALSE(*wait(tx_db_get_chat_session(db(), "nope")));
  EXPECT_FALSE(*wait(tx_db_delete_chat_session(db(), "nope")));
  EXPECT_TRUE(*wait(tx_db_delete_chat_session(db(), "s1")));
  EXPECT_FALSE(*wait(tx_db_get_chat_session(db(), "s1")));
}

TEST_F(Families, KeyRecordsStoreExactlyWhatTheyAreGiven) {
  // An unknown id, even an empty one, reads as no record and not as an error.
  EXPECT_EQ(*room_key_record_get(db(), ""), std::nullopt);
  EXPECT_EQ(*libp2p_key_record_get(db(), "peer"), std::nullopt);
  EXPECT_EQ(*peer_auth_key_record_get(db()), std::nullopt);

  const Bytes blob(63, 7);
  ASSERT_TRUE(room_key_record_put(db(), "room", blob));
  // A put replaces the earlier blob. An empty blob is stored as it is, without a check of its
  // length, and reads back as a value distinct from no record.
  ASSERT_TRUE(room_key_record_put(db(), "room", Bytes{}));
  EXPECT_EQ(*room_key_record_get(db(), "room"), std::optional(Bytes{}));
  ASSERT_TRUE(libp2p_key_record_put(db(), "peer", Bytes{0x08, 0x01, 0x12, 0x40}));
  EXPECT_EQ(*libp2p_key_record_get(db(), "peer"), std::optional(Bytes{0x08, 0x01, 0x12, 0x40}));
  ASSERT_TRUE(peer_auth_key_record_put(db(), " ABCD "));
  // Replaces the value above, since this record has one fixed id; the count of 1 below confirms
  // it.
  ASSERT_TRUE(peer_auth_key_record_put(db(), "abcd"));
  EXPECT_EQ(*peer_auth_key_record_get(db()), std::optional<std::string>("abcd"));
  auto txn = db().store().begin_read();
  EXPECT_EQ(*txn->count("7_1_record_id"), 1u);
  EXPECT_TRUE(*txn->get("7_1_record_id", to_bytes("__zurera_peer_auth__")));

  put_raw("6_1_room_id", "bad", Bytes{6, 0, 0, 0, 1, 0, 0, 0, 9});
  // A record that cannot be decoded is an error, unlike a missing one, so damage is not taken for
  // a key that was never made.
  EXPECT_FALSE(room_key_record_get(db(), "bad"));
}

// Racing first uses: every caller goes on with the one key that was stored.
TEST_F(Families, FirstUseOfAKeyIsCreatedOnce) {
  constexpr int kThreads = 8;
  // Sized before the threads start, and each thread writes only to its own slot, so no lock is
  // needed.
  std::vector<Bytes> seen(kThreads);
  std::vector<std::string> seeds(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread offers a different key, so one that went on with its own instead of the stored
      // key would show up below.
      auto key = libp2p_key_record_get_or_create(db(), "peer", Bytes(68, static_cast<std::uint8_t>(i)));
      // A failed call leaves its slot empty, which then fails the comparison with the stored key.
      if (key) seen[static_cast<std::size_t>(i)] = *key;
      // The letters run from 'a' to 'f' and start again, so threads 6 and 7 offer the same seeds
      // as 0 and 1.
      auto seed = peer_auth_key_record_get_or_create(db(), std::string(64, static_cast<char>('a' + i % 6)));
      if (seed) seeds[static_cast<std::size_t>(i)] = *seed;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    // No thread offered 0xee, so this call must return the stored key and ignore its own
    // candidate.
    EXPECT_EQ(seen[static_cast<std::size_t>(i)],
              *libp2p_key_record_get_or_create(db(), "peer", Bytes(68, 0xee)));
    EXPECT_EQ(seeds[static_cast<std::size_t>(i)], **peer_auth_key_record_get(db()));
  }
  EXPECT_EQ(*libp2p_key_record_get(db(), "peer"), std::optional(seen[0]));
}

}  // namespace
}  // namespace zurera
