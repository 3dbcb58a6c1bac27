// The lobby transaction sync against a fake lobby on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "lobby/lobby_sync.hpp"
#include "peer/tests/fakes/fake_http_server.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer/tests/support/tx_db_fixture.hpp"
#include "tx_db/transaction_listing.hpp"
#include "tx_db/transactions.hpp"
#include "tx_db/usage_writer.hpp"

namespace zurera {
namespace {

constexpr const char* kMe = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The sync reads its surroundings through callbacks into this fixture, so a test steers it by
// changing members between cycles.
class LobbySync : public test::TxDbTest {
 protected:
  void SetUp() override {
    TxDbTest::SetUp();
    lobby_ = std::make_unique<test::FakeHttpServer>();
    // An empty list is the starting answer, so a cycle run before a test sets its own reply still
    // gets valid JSON.
    reply(200, "[]");
    auto client = platform::http::Client::create();
    ASSERT_TRUE(client);
    // The callbacks capture the fixture and look at its members when called, so later changes to
    // the setup flag or the own id take effect. It also means nothing may use the source once the
    // fixture is gone.
    source_.emplace(LobbySyncSource{[this] { return setup_complete_.load(); },
                                    [this]() -> boost::asio::awaitable<std::string> { co_return own_id_; },
                                    [this] { return "127.0.0.1:" + std::to_string(lobby_->port()); }, *client,
                                    [this](const std::string& peer) { mismatches_.push_back(peer); }});
  }

  // What the lobby's transaction list answers from now on.
  void reply(unsigned status, std::string body) {
    // Registered by path alone, yet it answers requests that carry a query such as ?limit=200.
    lobby_->on("GET", "/api/public/transactions",
               test::FakeReply::text(status, std::move(body), "application/json"));
  }

  // Runs a single pass and waits for it, so tests need neither the background task nor its timing.
  LobbySyncCycle cycle() { return wait(tx_db_lobby_sync_cycle(*source_, db())); }

  std::vector<LocalTransactionView> listed() {
    auto list = wait(tx_db_list_transactions(db(), 100, 0));
    EXPECT_TRUE(list);
    return list ? *list : std::vector<LocalTransactionView>();
  }

  test::ScopedEnv plain_{"ZURERA_LOBBY_TLS", std::nullopt};
  std::unique_ptr<test::FakeHttpServer> lobby_;
  std::optional<LobbySyncSource> source_;
  // Atomic because a spawned sync may read it from the executor while the test thread owns the
  // fixture.
  std::atomic<bool> setup_complete_{true};
  std::string own_id_ = kMe;
  std::vector<std::string> mismatches_;
};

std::string rows(const std::string& inner) {
  return "[" + inner + "]";
}

// Besides the fields that get stored, the row has a fractional second and an unknown member,
// "extra"; neither may make it fail.
const std::string kRowMine =
    std::string(R"({"req_id":"r1","consumer_peer_id":")") + kMe + R"(","provider_peer_id":")" + kOther +
    R"(","model":"llama","total_tokens":42,"same_service":false,"consumer_credit_delta":-42,)"
    R"("provider_credit_delta":40,"status":"settled","settled_at":"2024-05-01T12:00:00.5Z","extra":1})";
// Names another peer as consumer and no provider, so it does not concern this peer.
const std::string kRowTheirs = std::string(R"({"req_id":"r2","consumer_peer_id":")") + kOther +
                               R"(","provider_peer_id":null,"status":"settled"})";

TEST_F(LobbySync, NothingWhileSetupIsIncompleteThenRowsLand) {
  reply(200, rows(kRowMine + "," + kRowTheirs));
  setup_complete_ = false;
  // Two conditions hold the sync back, unfinished setup and an empty own id, and each is tried
  // alone. The empty request log confirms that nothing was sent in either case.
  EXPECT_FALSE(cycle().requested);
  own_id_.clear();
  setup_complete_ = true;
  EXPECT_FALSE(cycle().requested);
  EXPECT_TRUE(lobby_->requests().empty());
  EXPECT_TRUE(listed().empty());

  own_id_ = kMe;
  auto done = cycle();
  EXPECT_TRUE(done.listed);
  // Both rows count as read, although only r1 involves this peer and is stored below.
  EXPECT_EQ(done.rows, 2u);
  auto requests = lobby_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/public/transactions?limit=200");
  // The list is public, so the request must carry no credentials; header names are compared
  // without regard to case.
  for (const auto& [name, value] : requests[0].headers)
    EXPECT_FALSE(platform::http::iequals(name, "authorization"));

  auto stored = listed();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].req_id, "r1");
  EXPECT_EQ(stored[0].role, "consumer");
  EXPECT_EQ(stored[0].status, "settled");
  // This peer is the consumer, so its own delta of -42 is taken and not the provider's 40, and the
  // provider becomes the counterparty.
  EXPECT_EQ(stored[0].local_credit_delta, -42);
  EXPECT_EQ(stored[0].total_tokens, 42u);
  // 2024-05-01T12:00:00.5Z in whole Unix seconds; the half second is dropped.
  EXPECT_EQ(stored[0].settled_at_unix, 1714564800u);
  EXPECT_EQ(stored[0].counterparty_peer_id, kOther);
}

TEST_F(LobbySync, FailedRepliesChangeNothingSilently) {
  // The first case holds a perfectly good row, so the empty store shows that a failed status rules
  // out the body.
  for (const auto& [status, body] : std::vector<std::pair<unsigned, std::string>>{
           {500, rows(kRowMine)}, {200, "{\"rows\":[]}"}, {200, "[]"}, {200, "not json"}, {404, ""}}) {
    reply(status, body);
    testing::internal::CaptureStderr();
    auto done = cycle();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << status << " " << body;
    EXPECT_TRUE(done.requested);
    EXPECT_TRUE(listed().empty()) << status << " " << body;
  }
}

TEST_F(LobbySync, ABadRowIsSkippedWithALineAndTheOthersLand) {
  const std::string no_status = R"({"req_id":"bad","consumer_peer_id":")" + std::string(kMe) + R"("})";
  // 2147483648 is one more than the largest signed 32-bit value.
  const std::string too_big = R"({"req_id":"big","total_tokens":2147483648,"status":"settled"})";
  const std::string repeated = R"({"req_id":"dup","status":"a","status":"b"})";
  // The good row sits between bad ones, so a sync that stopped at the first bad row would miss it.
  reply(200, rows(no_status + "," + kRowMine + "," + too_big + "," + repeated));
  testing::internal::CaptureStderr();
  auto done = cycle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(done.rows, 1u);
  EXPECT_EQ(done.bad_rows, 3u);
  // Rows are numbered from 0 by their place in the reply, so the good one is row 1 and the bad
  // ones are 0, 2 and 3.
  EXPECT_NE(err.find("tx_db lobby sync: skipped row 0: missing field `status`"), std::string::npos) << err;
  EXPECT_NE(err.find("skipped row 2"), std::string::npos) << err;
  EXPECT_NE(err.find("skipped row 3"), std::string::npos) << err;
  ASSERT_EQ(listed().size(), 1u);
}

TEST_F(LobbySync, MismatchReachesTheStatisticsOnce) {
  {
    // A mismatch concerns a transaction this peer reported itself, so its own report of r1 has to
    // exist before the lobby's row arrives.
    auto reported = wait(tx_db_record_usage_report(db(), "r1", "consumer", kMe, kOther, "llama", 1, 2, 3));
    ASSERT_TRUE(reported);
    // Records are committed by a background writer; without the flush the cycle could run before
    // the report is in the store.
    ASSERT_TRUE(wait(db().usage_writer().flush(std::chrono::seconds(10))));
  }
  std::string row = kRowMine;
  // Nine characters are replaced: the seven letters of settled and its two quotes.
  row.replace(row.find("\"settled\""), 9, "\"mismatched\"");
  reply(200, rows(row));
  cycle();
  // The second cycle gets the same row again and must not count the mismatch twice.
  cycle();
  EXPECT_EQ(mismatches_, std::vector<std::string>{kOther});
}

TEST_F(LobbySync, StartedOncePerProcess) {
  // With setup unfinished the background task sends no requests while the test looks only at
  // starting and stopping.
  setup_complete_ = false;
  auto task = spawn_tx_db_lobby_sync(runtime_.executor(), *source_, db());
  ASSERT_TRUE(task);
  EXPECT_FALSE(spawn_tx_db_lobby_sync(runtime_.executor(), *source_, db()));
  // Its source calls into this fixture: the task ends before the fixture does.
  EXPECT_TRUE(wait(task->stop(std::chrono::seconds(2))));
}

}  // namespace
}  // namespace zurera
