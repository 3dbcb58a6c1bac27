// The consumer's reply relay: a sealed reply's pieces in any order, before or
// after their header, a whole reply, a piece that does not open; and what a
// whole reply leaves behind (the figures of the provider's peer, the
// transaction, a cluster's report).
#include "remote_road/reply_relay.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "network/request_stats.hpp"
#include "peer/tests/support/captured_sink.hpp"
#include "peer/tests/support/tx_db_fixture.hpp"
#include "platform/core/unix_clock.hpp"
#include "remote_road/reply_seal.hpp"
#include "tx_db/transaction_listing.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zurera {
namespace {

// Sealed replies are played to the relay as short frame lists, and the tests look at what would
// reach the local request. The fixture builds one context and one reply description around a
// shared room key; its relay() seals the frames with that key, applies them in turn and returns
// the gathered items with the last step. That step's end, whole and failed flags tell how the
// reply finished. The last test passes such a step on to carry_out_relay and then looks for its
// effects in the rate tracker, the transaction database and the captured sink.
constexpr const char* kChatPath = "/api/chat";

// A header uses none of the other fields, a whole reply or an error uses just the text, and a
// piece uses all of them. That is why the frame lists can leave out trailing fields.
struct Frame {
  enum class Kind { header, piece, whole, error } kind;
  std::uint32_t seq = 0;
  std::string text;
  bool done = false;
};

class ReplyRelayTest : public test::TxDbTest {
 protected:
  // The base class goes first because the context is built on db(). The tracker and the sink are
  // the fixture's own members, so a test reads the same objects that the relay writes to.
  void SetUp() override {
    TxDbTest::SetUp();
    auto context = std::make_shared<RoadContext>(db());
    context->request_rates = rates;
    context->usage_sink = [this](const std::string&) { return sink; };
    ctx = context;
  }

  // With header_first true, a piece that comes before the header ends the reply with an error.
  // With false, pieces count without a header, which the late-piece test relies on.
  RelayedReply reply(bool header_first) {
    RelayedReply r;
    r.req_id = "r1";
    r.provider = "peer-p";
    r.model = "m1";
    r.path = kChatPath;
    r.network = RoadNetwork::cluster;
    r.network_id = "c1";
    r.own_peer_id = "peer-c";
    r.request_bytes = 42;
    r.sealed = ReplyOpening{key, "c1"};
    r.header_first = header_first;
    return r;
  }

  // Applies the frames; the items that would reach the local request, and the last step.
  std::pair<std::vector<ProxyReplyItem>, RelayStep> relay(RelayedReply& r, const std::vector<Frame>& frames) {
    // Frames are sealed with the fixture's key whatever r.sealed holds, so a test gets an
    // unopenable piece by changing r.sealed.
    const ReplySeal seal{key, {}, "c1", 1};
    std::vector<ProxyReplyItem> items;
    RelayStep last;
    for (const auto& frame : frames) {
      RelayStep step;
      switch (frame.kind) {
        case Frame::Kind::header:
          relay_sealed_answer(r, std::get<EncryptedProxyResponse>(encrypted_stream_header("r1", 1).value),
                              step);
          break;
        case Frame::Kind::piece:
          relay_sealed_piece(
              r,
              std::get<EncryptedProxyStreamChunk>(
                  seal_reply_piece(seal, "r1", kChatPath, frame.seq, frame.text, frame.done).value),
              step);
          break;
        case Frame::Kind::whole:
          relay_sealed_answer(
              r, std::get<EncryptedProxyResponse>(seal_whole_reply(seal, "r1", kChatPath, frame.text).value),
              step);
          break;
        case Frame::Kind::error:
          relay_sealed_answer(
              r, std::get<EncryptedProxyResponse>(encrypted_error_reply("r1", 1, frame.text).value), step);
          break;
      }
      // The items are copied before the step is moved into `last`. `last.items` therefore holds
      // the final frame's items, while `items` holds those of all applied frames.
      items.insert(items.end(), step.items.begin(), step.items.end());
      last = std::move(step);
      // Frames after the first ending step are not applied, as nothing may follow a reply's end
      // here.
      if (last.end) break;
    }
    return {items, last};
  }

  SecretKey32 key = derive_room_root("k", "c1");
  std::shared_ptr<RequestRateTracker> rates = std::make_shared<RequestRateTracker>();
  std::shared_ptr<test::CapturedSink> sink = std::make_shared<test::CapturedSink>();
  SharedRoadContext ctx;
};

TEST_F(ReplyRelayTest, PiecesLeaveInOrderAsWholeLinesAndEveryReplyEnds) {
  using K = Frame::Kind;
  const auto chunk = ProxyReplyItem::chunk;
  const auto error = ProxyReplyItem::error;
  // In the first case piece 1 ("b\nc") is held until piece 0 has left. Then "b\n" goes out, and
  // "c" waits for the line end that piece 2 brings. In the repeat case the second seq 0 is
  // dropped, blank lines vanish, and the final "z" gets a line end because its piece is marked
  // done. The whole reply shows "\r\n" leaving as "\n".
  const struct {
    const char* name;
    bool header_first;
    std::vector<Frame> frames;
    std::vector<ProxyReplyItem> items;
    // False for a reply that ended with an error, even when some of its lines had already left.
    bool whole;
  } cases[] = {
      {"out of order after the header",
       true,
       {{K::header}, {K::piece, 1, "b\nc"}, {K::piece, 0, "a\n"}, {K::piece, 2, "\n", true}},
       {chunk("a\n"), chunk("b\n"), chunk("c\n")},
       true},
      {"before the header (a swarm's pieces may)",
       false,
       {{K::piece, 1, "two\n", true}, {K::piece, 0, "one\n"}, {K::header}},
       {chunk("one\n"), chunk("two\n")},
       true},
      {"a repeat is dropped; blank lines and the unfinished rest",
       true,
       {{K::header},
        {K::piece, 0, "a\n\n"},
        {K::piece, 0, "again\n"},
        {K::piece, 1, "  \n", false},
        {K::piece, 2, "z", true}},
       {chunk("a\n"), chunk("z\n")},
       true},
      {"before the header on a channel",
       true,
       {{K::piece, 0, "a\n", true}},
       {error("missing encrypted stream state")},
       false},
      {"a whole reply", true, {{K::whole, 0, "a\r\n\r\nb"}}, {chunk("a\n"), chunk("b\n")}, true},
      {"an error",
       true,
       {{K::header}, {K::piece, 0, "a\n"}, {K::error, 0, "Proxy Error: boom"}},
       {chunk("a\n"), error("Proxy Error: boom")},
       false},
  };
  for (const auto& c : cases) {
    // The relay keeps its progress in the reply, so every case starts with a new one.
    RelayedReply r = reply(c.header_first);
    const auto [items, last] = relay(r, c.frames);
    EXPECT_EQ(items, c.items) << c.name;
    EXPECT_TRUE(last.end) << c.name;
    EXPECT_EQ(last.whole, c.whole) << c.name;
  }
  // A piece sealed under another key does not open: the reply ends with the reason.
  RelayedReply r = reply(true);
  // The key is changed on the opening side, since relay() seals with the fixture's key.
  r.sealed = ReplyOpening{derive_room_root("other", "c1"), "c1"};
  const auto [items, last] = relay(r, {{Frame::Kind::header}, {Frame::Kind::piece, 0, "a\n", true}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].text.starts_with("decrypt: ")) << items[0].text;
  EXPECT_TRUE(last.failed);
}

// A request sent again after a failed delivery is sealed anew: a late piece
// of an earlier answer (under the earlier key) is dropped and the new answer's
// pieces open, from seq 0; a piece no key of the request opens still ends it.
TEST_F(ReplyRelayTest, ALatePieceOfAnEarlierSendingIsDropped) {
  const SecretKey32 again = derive_room_root("again", "c1");
  const auto piece = [](const SecretKey32& under, std::uint32_t seq, std::string text, bool done) {
    const ReplySeal seal{under, {}, "c1", 1};
    return std::get<EncryptedProxyStreamChunk>(
        seal_reply_piece(seal, "r1", kChatPath, seq, text, done).value);
  };
  const struct {
    const char* name;
    SecretKey32 late;  // the key the first piece is sealed under
    std::vector<ProxyReplyItem> items;
    bool whole;
  } cases[] = {
      {"under the earlier key", key, {ProxyReplyItem::chunk("a\n")}, true},
      {"under no key of the request", derive_room_root("other", "c1"), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedReply r = reply(false);
    // The relay is restarted while r still holds the earlier key, and the new key is set
    // afterwards. The first case depends on the earlier key still being recognised, for otherwise
    // its late pieces would end the reply.
    restart_relay(r);
    r.sealed = ReplyOpening{again, "c1"};
    std::vector<ProxyReplyItem> items;
    RelayStep step;
    // The late pieces use seq 1, marked done, and seq 0, which the new answer uses too. Dropping
    // them must leave no trace: a kept seq 0 would make the new "a\n" look like a repeat.
    relay_sealed_piece(r, piece(c.late, 1, "late\n", true), step);
    relay_sealed_piece(r, piece(c.late, 0, "late\n", false), step);
    if (!step.end) relay_sealed_piece(r, piece(again, 0, "a\n", true), step);
    if (c.whole) {
      EXPECT_EQ(step.items, c.items);
      EXPECT_TRUE(step.whole);
    } else {
      // Both late pieces were applied to this step, yet one error is expected: a reply that has
      // ended gives no second one.
      ASSERT_EQ(step.items.size(), 1u);
      EXPECT_TRUE(step.items[0].text.starts_with("decrypt: ")) << step.items[0].text;
      EXPECT_TRUE(step.failed);
    }
  }
}

TEST_F(ReplyRelayTest, AWholeReplyIsCountedForItsProviderAndRecordedAndReported) {
  RelayedReply r = reply(true);
  start_relay(*ctx, r);
  const std::string usage = R"({"done":true,"eval_count":7,"model":"m1","prompt_eval_count":11})"
                            "\n";
  auto [items, last] = relay(r, {{Frame::Kind::header}, {Frame::Kind::piece, 0, "x\n" + usage, true}});
  // Checked before the step is moved away on the next line.
  ASSERT_TRUE(last.whole);
  carry_out_relay(*ctx, std::move(last), &r, runtime_.executor());

  const TokenStatsView figures = rates->read([](const TrackedRequests& tracked) {
    return update_peer_request_stats(tracked, "peer-p", 0, unix_seconds_now());
  });
  EXPECT_EQ(figures.total_requests, 1u);
  // 11 prompt tokens and 7 reply tokens, taken from the usage line.
  EXPECT_EQ(figures.session_tokens, 18u);
  EXPECT_EQ(figures.bytes_sent, 42u);
  // The 2 is the length of "x\n"; usage.size() includes its own line end.
  EXPECT_EQ(figures.bytes_received, 2 + usage.size());

  std::vector<LocalTransactionView> rows;
  // The row may appear after carry_out_relay returns, so this looks up to 200 times, 10 ms apart,
  // about two seconds. A listing that fails counts as no row yet.
  for (int i = 0; i < 200 && rows.empty(); ++i) {
    rows = wait(tx_db_list_transactions(db(), 10, 0)).value_or(std::vector<LocalTransactionView>{});
    if (rows.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].role, "consumer");
  EXPECT_EQ(rows[0].provider_peer_id, "peer-p");
  EXPECT_EQ(rows[0].total_tokens, 18u);
  for (int i = 0; i < 200 && sink->frames().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(sink->frames().size(), 1u);
  EXPECT_EQ(sink->frames()[0]["role"], "consumer");
  EXPECT_EQ(sink->frames()[0]["bytes_received"], 2 + usage.size());
}

}  // namespace
}  // namespace zurera
