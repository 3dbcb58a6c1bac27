// The four writers of the transaction table and its three readers.
#include <gtest/gtest.h>

#include "peer/tests/support/tx_db_fixture.hpp"
#include "tx_db/clock.hpp"
#include "tx_db/table_ops.hpp"
#include "tx_db/transaction_listing.hpp"
#include "tx_db/transactions.hpp"
#include "tx_db/usage_writer.hpp"

namespace zurera {
namespace {

namespace json = platform::json;

class Transactions : public test::TxDbTest {
 protected:
  // After the usage writer has committed what the writers above handed it.
  std::optional<PeerTransaction> stored(const std::string& req_id) {
    // The recording calls return once the record is queued, so a read without this flush could
    // miss it. A flush that fails marks the test as failed, but the read still goes ahead.
    EXPECT_TRUE(wait(db().usage_writer().flush(std::chrono::seconds(10))));
    auto txn = db().store().begin_read();
    return tx_db::get_transaction(*txn, req_id);
  }
  std::optional<PeerRecord> peer(const std::string& id) {
    EXPECT_TRUE(wait(db().usage_writer().flush(std::chrono::seconds(10))));
    auto txn = db().store().begin_read();
    auto found = tx_db::get_record<PeerRecord>(*txn, tx_db::key_of(id));
    // A failed read and an absent record both come back as nullopt.
    return found ? *found : std::nullopt;
  }
  // Commits straight to the store without the usage writer's queue, so the record is in place
  // before a following report is merged with it.
  void put(const PeerTransaction& record) {
    auto txn = db().store().begin_write();
    ASSERT_TRUE(tx_db::upsert_transaction(*txn, record));
    ASSERT_TRUE(txn->commit());
  }
  // Model "llama" and the token counts 1, 2 and 3 are fixed here; the checks on reported values
  // below refer to them.
  void report(const std::string& req_id, const std::string& role, const std::string& local = "me",
              const std::string& remote = "them") {
    auto done = wait(tx_db_record_usage_report(db(), req_id, role, local, remote, "llama", 1, 2, 3));
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(wait(db().usage_writer().flush(std::chrono::seconds(10))));
  }
};

TEST_F(Transactions, FirstUsageReportIsPending) {
  // Taken before the report, so that the stored time can be bounded from both sides without a
  // fixed clock.
  const auto before = tx_db::unix_now();
  report("r1", "provider");
  auto record = stored("r1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "pending");
  // With role "provider" the local peer is the provider and the remote one the consumer; the
  // counterparty is the remote peer in either role.
  EXPECT_EQ(record->consumer_peer_id, "them");
  EXPECT_EQ(record->provider_peer_id, "me");
  EXPECT_EQ(record->counterparty_peer_id, "them");
  EXPECT_EQ(record->role, "provider");
  EXPECT_EQ(record->settled_at_unix, 0u);
  EXPECT_FALSE(record->same_service);
  EXPECT_EQ(record->consumer_credit_delta, 0);
  EXPECT_EQ(std::tuple(record->prompt_tokens, record->completion_tokens, record->total_tokens),
            std::tuple(1u, 2u, 3u));
  EXPECT_GE(record->reported_at_unix, before);
  EXPECT_LE(record->reported_at_unix, tx_db::unix_now());
  ASSERT_TRUE(peer("me"));
  ASSERT_TRUE(peer("them"));
}

// Only the exact text "consumer" puts the local peer on the consumer side. A capital letter or an
// unknown role makes it the provider.
TEST_F(Transactions, RoleDecidesTheSidesExactly) {
  report("a", "consumer");
  report("b", "Consumer");
  report("c", "anything");
  EXPECT_EQ(stored("a")->consumer_peer_id, "me");
  EXPECT_EQ(stored("b")->provider_peer_id, "me");
  EXPECT_EQ(stored("c")->provider_peer_id, "me");
}

TEST_F(Transactions, RepeatedReportKeepsTheLobbysVerdict) {
  for (const char* status : {"settled", "rejected", "mismatched"}) {
    // Model, role and token counts differ from those the report brings, so the checks below show
    // which side each field was taken from.
    PeerTransaction settled{std::string("r-") + status,
                            "c",
                            "p",
                            "old",
                            "x",
                            status,
                            10,
                            "consumer",
                            0,
                            0,
                            50,
                            -20,
                            18,
                            -20,
                            true,
                            77};
    put(settled);
    report(settled.req_id, "provider", "p", "c");
    auto record = stored(settled.req_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, status);
    EXPECT_EQ(record->settled_at_unix, 77u);
    EXPECT_EQ(record->consumer_peer_id, "c");
    EXPECT_EQ(record->consumer_credit_delta, -20);
    // The local delta stays at -20 although the role changes from consumer to provider: credit
    // figures belong to the verdict and are not worked out again from the report.
    EXPECT_EQ(record->local_credit_delta, -20);
    EXPECT_TRUE(record->same_service);
    EXPECT_EQ(record->model, "llama");
    EXPECT_EQ(record->role, "provider");
    EXPECT_EQ(record->total_tokens, 3u);
  }
  // An empty status is no verdict: the report makes it "pending" and clears the settled time from
  // 5 to 0.
  PeerTransaction blank{"r-blank", "c", "p", "m", "x", "", 10, "consumer", 0, 0, 0, 0, 0, 0, false, 5};
  put(blank);
  report("r-blank", "provider");
  EXPECT_EQ(stored("r-blank")->status, "pending");
  EXPECT_EQ(stored("r-blank")->settled_at_unix, 0u);

  // A record already "pending" counts as known, so its settled time 4 survives where that of the
  // blank record did not.
  PeerTransaction pending{"r-pending", "c", "p", "m", "x", "pending", 10,    "consumer",
                          0,           0,   0,   0,   0,   0,         false, 4};
  put(pending);
  report("r-pending", "provider");
  EXPECT_EQ(stored("r-pending")->settled_at_unix, 4u);
}

TEST_F(Transactions, EmptyLocalIdTouchesNoPeerAndKnownPeersKeepFirstSeen) {
  ASSERT_TRUE(wait(tx_db_record_usage_report(db(), "r", "consumer", "", "them", "m", 0, 0, 0)));
  // The empty id is still stored on the consumer side; it just gets no peer record of its own.
  EXPECT_EQ(stored("r")->consumer_peer_id, "");
  EXPECT_FALSE(peer(""));
  {
    auto txn = db().store().begin_write();
    // Times far in the past, so that a kept first-seen time and a renewed last-seen time cannot be
    // confused.
    ASSERT_TRUE(tx_db::upsert_record(*txn, PeerRecord{"them", 3, 4}));
    ASSERT_TRUE(txn->commit());
  }
  report("r2", "consumer");
  auto them = peer("them");
  EXPECT_EQ(them->first_seen_unix, 3u);
  EXPECT_GE(them->last_seen_unix, tx_db::unix_now() - 5);
}

TEST_F(Transactions, ProviderAndLocalRecordsReplaceWhole) {
  // Starts from a settled record with credits, the very kind that a usage report would preserve,
  // to show that a provider record replaces it without merging.
  put(PeerTransaction{"r", "c", "p", "m", "x", "settled", 10, "consumer", 0, 0, 50, -20, 18, -20, true, 77});
  ASSERT_TRUE(wait(tx_db_record_provider_transaction(db(), "r", "provider", "me", "them", "m2", 4, 5, 9)));
  auto swarm = stored("r");
  EXPECT_EQ(swarm->status, "swarm");
  // No lobby verdict is awaited for a swarm record, so it counts as settled at the moment it is
  // reported.
  EXPECT_EQ(swarm->settled_at_unix, swarm->reported_at_unix);
  EXPECT_EQ(swarm->consumer_credit_delta, 0);
  EXPECT_FALSE(swarm->same_service);
  EXPECT_EQ(swarm->provider_peer_id, "me");

  // Local inference has one peer on both sides, so all three peer ids are the caller's own.
  ASSERT_TRUE(wait(tx_db_record_local_inference(db(), "local-1", "me", "m3", 1, 1, 2)));
  auto local = stored("local-1");
  EXPECT_EQ(local->status, "local");
  EXPECT_EQ(local->role, "local");
  EXPECT_TRUE(local->same_service);
  EXPECT_EQ(local->consumer_peer_id, "me");
  EXPECT_EQ(local->provider_peer_id, "me");
  EXPECT_EQ(local->counterparty_peer_id, "me");
}

// Lower-case UUID texts, because the rows hold parsed ids while merge_lobby_row takes the own id
// as text and compares it exactly.
constexpr const char* kMe = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A null consumer or provider leaves that side of the row unset. Any other value must be a valid
// UUID, since the parse result is dereferenced directly.
TransactionView row(const std::string& req_id, const char* consumer, const char* provider,
                    const std::string& status) {
  TransactionView view;
  view.req_id = req_id;
  if (consumer) view.consumer_peer_id = *json::Uuid::parse(consumer);
  if (provider) view.provider_peer_id = *json::Uuid::parse(provider);
  view.status = status;
  return view;
}

TEST(MergeLobbyRow, FieldTable) {
  auto r = row("r", kMe, kOther, "settled");
  r.consumer_credit_delta = -30;
  r.provider_credit_delta = 25;
  // Only the whole seconds reach the record: 999 in the second member does not round 1000 up.
  r.settled_at = json::Timestamp{1000, 999};
  r.total_tokens = 40;
  r.same_service = true;
  r.model = "m";

  // The last argument is the current time. For a record not stored before, the reported time is
  // the later of it and the settled time: 500 against 1000 gives 1000 here, 5000 against 1000
  // gives 5000 below.
  auto fresh = tx_db::merge_lobby_row(r, kMe, std::nullopt, 500);
  ASSERT_TRUE(fresh.record);
  EXPECT_EQ(fresh.record->role, "consumer");
  EXPECT_EQ(fresh.record->counterparty_peer_id, kOther);
  EXPECT_EQ(fresh.record->local_credit_delta, -30);
  EXPECT_EQ(fresh.record->reported_at_unix, 1000u);
  EXPECT_EQ(fresh.record->settled_at_unix, 1000u);
  EXPECT_EQ(fresh.record->total_tokens, 40u);
  EXPECT_TRUE(fresh.record->same_service);

  auto as_provider = tx_db::merge_lobby_row(r, kOther, std::nullopt, 5000);
  EXPECT_EQ(as_provider.record->role, "provider");
  EXPECT_EQ(as_provider.record->local_credit_delta, 25);
  EXPECT_EQ(as_provider.record->reported_at_unix, 5000u);

  // An own id on neither side yields no record. The next line has the right UUID in upper case and
  // is refused as well.
  EXPECT_FALSE(tx_db::merge_lobby_row(r, "someone-else", std::nullopt, 1).record);
  EXPECT_FALSE(tx_db::merge_lobby_row(r, "0F8FAD5B-D9CB-469F-A165-70867728950E", std::nullopt, 1).record);
  // When both sides are the own id, consumer wins. A row without a provider is still accepted.
  EXPECT_EQ(tx_db::merge_lobby_row(row("r", kMe, kMe, "settled"), kMe, std::nullopt, 1).record->role,
            "consumer");
  EXPECT_EQ(tx_db::merge_lobby_row(row("r", kMe, nullptr, "settled"), kMe, std::nullopt, 1).record->role,
            "consumer");

  // Model and token counts are set here but left out of the lobby row below, so they must survive
  // the merge. The reported time 77 also stays, whatever the current time.
  PeerTransaction stored{"r", "", "", "kept-model", "", "pending", 77, "", 5, 6, 11, 0, 0, 0, false, 0};
  auto bare = row("r", kMe, kOther, "rejected");
  // A time before 1970 cannot be held by the unsigned field and becomes 0 instead of wrapping to a
  // huge number.
  bare.settled_at = json::Timestamp{-10, 0};
  auto merged = tx_db::merge_lobby_row(bare, kMe, stored, 500).record;
  EXPECT_EQ(merged->model, "kept-model");
  EXPECT_EQ(merged->total_tokens, 11u);
  EXPECT_EQ(merged->prompt_tokens, 5u);
  EXPECT_EQ(merged->reported_at_unix, 77u);
  EXPECT_EQ(merged->settled_at_unix, 0u);
  // A count that is present but negative becomes 0; it does not fall back to the stored 11.
  bare.total_tokens = -4;
  EXPECT_EQ(tx_db::merge_lobby_row(bare, kMe, stored, 500).record->total_tokens, 0u);
}

TEST_F(Transactions, MismatchCountedOnceWhenAStoredRecordTurnsMismatched) {
  std::vector<std::string> counted;
  TokenMismatchCounter counter = [&](const std::string& peer) { counted.push_back(peer); };
  auto mismatched = row("r", kMe, kOther, "mismatched");
  ASSERT_TRUE(wait(tx_db_upsert_lobby_transaction(db(), mismatched, kMe, counter)));
  EXPECT_TRUE(counted.empty());  // first seen as mismatched
  // Stored as "pending" first, so the lobby's row is a real change of status. The first call below
  // counts it; the second finds "mismatched" already stored and does not.
  put(PeerTransaction{"r2", kMe, kOther, "m", kOther, "pending", 1, "consumer", 0, 0, 0, 0, 0, 0, false, 0});
  auto second = row("r2", kMe, kOther, "mismatched");
  ASSERT_TRUE(wait(tx_db_upsert_lobby_transaction(db(), second, kMe, counter)));
  ASSERT_TRUE(wait(tx_db_upsert_lobby_transaction(db(), second, kMe, counter)));
  EXPECT_EQ(counted, std::vector<std::string>{kOther});
  // A row between other peers is skipped without an error: the call succeeds and nothing is
  // stored.
  ASSERT_TRUE(wait(tx_db_upsert_lobby_transaction(db(), row("x", kOther, kOther, "settled"), kMe, counter)));
  EXPECT_FALSE(stored("x"));
}

// Hand-computed listing and statistics over a small table.
TEST_F(Transactions, ListingStatsAndTotals) {
  const std::vector<PeerTransaction> records = {
      // req_id, consumer, provider, model, counterparty, status, reported, role, p, c, total, cd, pd, local,
      // same, settled
      {"a", "me", "p1", "m1", "p1", "settled", 100, "consumer", 0, 0, 10, -5, 5, -5, false, 150},
      {"b", "p2", "me", "m1", "p2", "settled", 300, "provider", 0, 0, 20, -8, 8, 8, false, 0},
      {"c", "me", "p1", "m2", "p1", "settled", 300, "consumer", 0, 0, 30, -12, 12, -12, false, 400},
      {"d", "me", "p1", "m2", "p1", "settled", 200, "consumer", 0, 0, 40, 0, 0, 0, false, 250},
      {"e", "me", "me", "m3", "me", "local", 250, "local", 0, 0, 50, 0, 0, 0, true, 250},
      {"f", "p1", "me", "m3", "p1", "swarm", 50, "provider", 0, 0, 60, 0, 0, 0, false, 50},
      {"g", "p3", "p4", "m1", "p4", "settled", 500, "consumer", 0, 0, 70, -100, 100, -100, false, 500},
      {"h", "me", "p2", "m1", "p2", "pending", 600, "consumer", 0, 0, 80, 0, 0, -3, false, 0},
  };
  for (const auto& record : records) put(record);

  // Limit 3, offset 0, newest reported time first. The full order is h 600, g 500, b 300, c 300, e
  // 250, d 200, a 100, f 50, so the page at offset 3 below starts with c.
  auto list = wait(tx_db_list_transactions(db(), 3, 0));
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const auto& view : *list) ids.push_back(view.req_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"h", "g", "b"}));  // b before c: equal times keep req_id order
  auto page = wait(tx_db_list_transactions(db(), 2, 3));
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].req_id, "c");
  EXPECT_EQ((*page)[1].req_id, "e");
  EXPECT_EQ((*page)[0].local_credit_delta, -12);
  // An offset equal to the number of records gives an empty page, not an error.
  EXPECT_TRUE(wait(tx_db_list_transactions(db(), 5, 8))->empty());

  auto stats = wait(tx_db_transaction_stats(db(), "me", std::nullopt));
  ASSERT_TRUE(stats) << stats.error();
  // Only settled records with "me" on one side count, as spent and then earned credits. For m1, a
  // spends 5 and b earns 8; for m2, c spends 12 and d adds nothing. g lies between other peers and
  // h is pending, so its -3 is left out. The larger sum comes first: 13 before 12.
  EXPECT_EQ(stats->by_model, (std::vector<ModelUsage>{{"m1", 5, 8}, {"m2", 12, 0}}));
  EXPECT_EQ(stats->by_peer, (std::vector<PeerUsage>{{"p1", 17, 0}, {"p2", 0, 8}}));
  // Tokens of "local" and "swarm" records are summed apart from the credits: 50 from e, 60 from f.
  EXPECT_EQ(stats->local_tokens, 50u);
  EXPECT_EQ(stats->swarm_tokens, 60u);

  // since 260: a (150) and d (250) drop; b is tested with its reported time 300; e (250) and f (50) drop.
  auto recent = wait(tx_db_transaction_stats(db(), "me", 260));
  // Without a, m1 keeps only the 8 earned in b, so m2 with 12 now comes first.
  EXPECT_EQ(recent->by_model, (std::vector<ModelUsage>{{"m2", 12, 0}, {"m1", 0, 8}}));
  EXPECT_EQ(recent->local_tokens, 0u);
  EXPECT_EQ(recent->swarm_tokens, 0u);

  auto totals = wait(tx_db_load_transactions(db()));
  ASSERT_TRUE(totals);
  // Total tokens per counterparty, whatever the status: the pending h counts for p2, and g counts
  // for p4 although "me" has no part in it.
  EXPECT_EQ(*totals, (std::unordered_map<std::string, std::uint64_t>{
                         {"p1", 10 + 30 + 40 + 60}, {"p2", 20 + 80}, {"me", 50}, {"p4", 70}}));
}

TEST_F(Transactions, OneUndecodableRecordFailsTheReaders) {
  // A sound record beside the bad one: the readers must fail as a whole rather than return what
  // they could decode.
  put(PeerTransaction{"a", "me", "p", "m", "p", "settled", 1, "consumer", 0, 0, 1, 0, 0, 0, false, 0});
  {
    auto txn = db().store().begin_write();
    // Just a header, model id 2 with version 2, put straight into the primary table. The version
    // is refused before any field is read, hence the error text expected below.
    ASSERT_TRUE(txn->put("2_1_req_id", to_bytes("b"), Bytes{2, 0, 0, 0, 2, 0, 0, 0}));
    ASSERT_TRUE(txn->commit());
  }
  auto list = wait(tx_db_list_transactions(db(), 10, 0));
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find("unsupported model version 2"), std::string::npos) << list.error();
  EXPECT_FALSE(wait(tx_db_transaction_stats(db(), "me", std::nullopt)));
  EXPECT_FALSE(wait(tx_db_load_transactions(db())));
  // A writer of that req_id treats the damaged value as absent and replaces it.
  report("b", "consumer");
  // The listing works again, which shows that the bad bytes were replaced and not merely skipped.
  EXPECT_TRUE(wait(tx_db_list_transactions(db(), 10, 0)));
}

}  // namespace
}  // namespace zurera
