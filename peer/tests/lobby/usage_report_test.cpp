// Usage reports to the lobby and local inference records.
#include "lobby/usage_report.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <thread>

#include "peer/tests/support/tx_db_fixture.hpp"
#include "tx_db/clock.hpp"
#include "tx_db/transactions.hpp"
#include "tx_db/usage_writer.hpp"

namespace zurera {
namespace {

// Takes the place of the lobby socket and keeps the frames it is given. The mutex is there because
// frames may be sent on an executor thread while the test thread reads them.
class RecordingSink : public LobbySocketSink {
 public:
  explicit RecordingSink(bool closed = false) : closed_(closed) {}
  boost::asio::awaitable<Result<void>> send_text(std::string frame) override {
    std::lock_guard lock(mutex_);
    // Returns before the frame is kept, so a closed sink records nothing.
    if (closed_) co_return fail("connection closed");
    frames_.push_back(std::move(frame));
    co_return Result<void>();
  }
  // Hands out a copy, so the caller can look at it without holding the lock.
  std::vector<std::string> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  bool closed_;
  std::vector<std::string> frames_;
};

class UsageReport : public test::TxDbTest {
 protected:
  std::optional<PeerTransaction> stored(const std::string& req_id) {
    // The record is written by a background thread, so the flush has to come before the read
    // transaction opens; a transaction opened earlier would not see it.
    EXPECT_TRUE(wait(db().usage_writer().flush(std::chrono::seconds(10))));
    auto txn = db().store().begin_read();
    return tx_db::get_transaction(*txn, req_id);
  }
  // The 10, 20 and 30 are bytes sent, bytes received and duration in milliseconds, as the expected
  // frame shows.
  UsageReportInput input(TokenUsage usage = {}) {
    return UsageReportInput{"req-1", "provider", "me", "them", "llama", "/v1/chat/completions",
                            usage,   10,         20,   30};
  }
};

TEST_F(UsageReport, RecordsThenSendsOneCompactFrame) {
  auto sink = std::make_shared<RecordingSink>();
  wait(run_token_usage_report(db(), sink, input()));
  auto record = stored("req-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "pending");
  // The role is provider, so the reporting peer's own id lands in the provider column.
  EXPECT_EQ(record->provider_peer_id, "me");
  EXPECT_EQ(record->total_tokens, 0u);
  // Compared as exact text, which fixes the member order and the lack of whitespace; unset token
  // counts are sent as 0 and not left out.
  EXPECT_EQ(
      sink->frames(),
      std::vector<std::string>{
          R"({"type":"reporttokenusage","req_id":"req-1","role":"provider","peer_id":"me","remote_peer_id":"them",)"
          R"("model":"llama","path":"/v1/chat/completions","prompt_tokens":0,"completion_tokens":0,)"
          R"("total_tokens":0,"bytes_sent":10,"bytes_received":20,"duration_ms":30})"});
}

TEST_F(UsageReport, AClosedSocketLosesTheReportQuietly) {
  auto sink = std::make_shared<RecordingSink>(true);
  testing::internal::CaptureStderr();
  wait(run_token_usage_report(db(), sink, input({1, 2, 3})));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Recording does not depend on the send: the total is stored although the socket refused the
  // frame.
  EXPECT_EQ(stored("req-1")->total_tokens, 3u);
}

TEST_F(UsageReport, AStoreFailurePrintsOneLineAndStillReports) {
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
    // Dropped through a second connection while the database is open, so that opening succeeds and
    // the later commit is what fails.
    EXPECT_EQ(sqlite3_exec(raw, "DROP TABLE \"2_1_status\"", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  auto sink = std::make_shared<RecordingSink>();
  testing::internal::CaptureStderr();
  wait(run_token_usage_report(db(), sink, input({1, 2, 3})));
  // The record's commit fails on the usage writer's thread, tried again after a pause.
  for (int i = 0; i < 1000 && db().usage_writer().stats().failed_commits == 0; ++i) {
    // Polls for at most 1000 times 5 ms, about five seconds, and stops at the first failed commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("tx_db record error: ")) << err;
  // Exactly one line break, so one failing record does not fill the log.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(sink->frames().size(), 1u);
}

TEST_F(UsageReport, LocalRecordsGetFreshLocalIds) {
  const std::string a = new_local_request_id();
  const std::string b = new_local_request_id();
  EXPECT_TRUE(a.starts_with("local-"));
  // Six characters of "local-" and the 36 characters of a hyphenated UUID.
  EXPECT_EQ(a.size(), 6u + 36u);
  EXPECT_NE(a, b);
  wait(record_local_inference_usage(db(), a, "me", "llama", {5, 6, 11}));
  auto record = stored(a);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "local");
  EXPECT_EQ(record->total_tokens, 11u);
}

// The spawner hands each record to the database's usage writer, stamped when
// it was handed over; the rows are those of the awaited write above.
TEST_F(UsageReport, LocalRecordsQueueOnTheUsageWriter) {
  // Taken before the first record is handed over, so no row may carry an earlier time.
  const auto before = tx_db::unix_now();
  // Nothing is awaited here, so each record must already be queued when its call returns for the
  // flush below to cover it.
  for (int i = 0; i < 50; ++i) spawn_local_usage_record(runtime_.executor(), db(), "me", "llama", {5, 6, 11});
  ASSERT_TRUE(wait(db().usage_writer().flush(std::chrono::seconds(10))));
  auto txn = db().store().begin_read();
  auto rows = tx_db::load_all_transactions(*txn);
  ASSERT_TRUE(rows) << rows.error();
  // Fifty rows from fifty calls also show that no two shared a request id.
  ASSERT_EQ(rows->size(), 50u);
  for (const auto& row : *rows) {
    EXPECT_TRUE(row.req_id.starts_with("local-")) << row.req_id;
    EXPECT_EQ(row.req_id.size(), 6u + 36u);
    // A local inference has no second party, so this peer fills the consumer, provider and
    // counterparty columns.
    EXPECT_EQ(
        std::tie(row.status, row.role, row.consumer_peer_id, row.provider_peer_id, row.counterparty_peer_id),
        std::tie("local", "local", "me", "me", "me"));
    EXPECT_EQ(row.total_tokens, 11u);
    EXPECT_GE(row.reported_at_unix, before);
    // There is no lobby to settle with, so a local record counts as settled the moment it is
    // reported.
    EXPECT_EQ(row.settled_at_unix, row.reported_at_unix);
    EXPECT_TRUE(row.same_service);
  }
}

}  // namespace
}  // namespace zurera
