// The offer board: one entry per (network, request id), networks kept apart,
// bounded per network, answered and expired offers gone, a stopped network's
// entries dropped, every text bounded as it is stored; the budget of offer
// lines per sender; and the records' JSON forms.
#include "network/offer_board.hpp"

#include <gtest/gtest.h>

#include "network/offer_texts.hpp"
#include "platform/json/json.hpp"

namespace zurera {
namespace {

IncomingModelOffer offer(std::string req_id, NetworkRef network, std::uint64_t at = 1000) {
  IncomingModelOffer o;
  o.req_id = std::move(req_id);
  o.model = "llama";
  o.network = std::move(network);
  o.requested_by = "peer-x";
  o.estimated_vram_mb = 4096;
  o.received_at_unix = at;
  return o;
}

ModelStartRequest start(std::string req_id, NetworkRef network, std::string status) {
  ModelStartRequest s;
  s.req_id = std::move(req_id);
  s.model = "qwen";
  s.network = std::move(network);
  s.status = std::move(status);
  return s;
}

std::vector<std::string> ids(const auto& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.network.id + "/" + entry.req_id);
  return out;
}

class OfferBoardTest : public ::testing::Test {
 protected:
  std::uint64_t now_ = 1000;
  OfferBoard board_{[this] { return now_; }};
  const NetworkRef s1_ = NetworkRef::swarm("s1");
  const NetworkRef s2_ = NetworkRef::swarm("s2");
  const NetworkRef c1_ = NetworkRef::cluster("c1");
};

TEST_F(OfferBoardTest, OneEntryPerRequestIdAndNetworkTheLaterWinning) {
  board_.put(IncomingConnectionOffer{"r1", "m", c1_, "peer-a", 1000});
  board_.put(IncomingConnectionOffer{"r2", "m", c1_, "peer-b", 1000});
  board_.put(IncomingConnectionOffer{"r1", "m2", c1_, "peer-c", 1000});
  const auto offers = board_.snapshot().connection_offers;
  ASSERT_EQ(ids(offers), (std::vector<std::string>{"c1/r2", "c1/r1"}));
  EXPECT_EQ(offers[1].requested_by, "peer-c");
}

// A second swarm's offers and starts sit beside the first's, even under the same request id.
TEST_F(OfferBoardTest, NetworksKeepTheirOwnEntries) {
  board_.put(offer("r1", s1_));
  board_.put(offer("r1", s2_));
  board_.put(offer("r2", c1_));
  board_.put(start("q1", s1_, "pending"));
  board_.put(start("q2", s2_, "pending"));
  auto record = board_.snapshot();
  EXPECT_EQ(ids(record.model_offers), (std::vector<std::string>{"s1/r1", "s2/r1", "c1/r2"}));
  EXPECT_EQ(ids(record.model_starts), (std::vector<std::string>{"s1/q1", "s2/q2"}));

  // Answering one takes only that network's offer.
  ASSERT_TRUE(board_.take_model_offer(s2_, "r1"));
  EXPECT_FALSE(board_.take_model_offer(s2_, "r1"));
  EXPECT_EQ(ids(board_.snapshot().model_offers), (std::vector<std::string>{"s1/r1", "c1/r2"}));

  // A stopped swarm takes its entries with it.
  board_.drop_network(s1_);
  record = board_.snapshot();
  EXPECT_EQ(ids(record.model_offers), (std::vector<std::string>{"c1/r2"}));
  EXPECT_EQ(ids(record.model_starts), (std::vector<std::string>{"s2/q2"}));
}

// One member flooding a swarm with requests: the swarm keeps its newest ones
// up to the bound, the other networks keep theirs.
TEST_F(OfferBoardTest, AFloodStaysWithinItsNetworksBound) {
  board_.put(offer("keep", c1_));
  board_.put(offer("keep", s2_));
  for (int i = 0; i < 10'000; ++i) board_.put(offer("flood-" + std::to_string(i), s1_));
  const auto offers = board_.snapshot().model_offers;
  ASSERT_EQ(offers.size(), kBoardEntriesPerNetwork + 2);
  EXPECT_EQ(ids(offers).front(), "c1/keep");
  EXPECT_EQ(ids(offers)[1], "s2/keep");
  EXPECT_EQ(offers.back().req_id, "flood-9999");
  EXPECT_EQ(offers[2].req_id, "flood-" + std::to_string(10'000 - kBoardEntriesPerNetwork));
}

TEST_F(OfferBoardTest, UnansweredOffersExpire) {
  board_.put(offer("old", s1_, now_));
  board_.put(IncomingConnectionOffer{"c", "m", c1_, "peer-a", now_});
  now_ += kOfferLifetimeSecs - 1;
  board_.put(offer("young", s1_, now_));
  EXPECT_EQ(board_.snapshot().model_offers.size(), 2u);
  now_ += 1;
  const auto record = board_.snapshot();
  EXPECT_EQ(ids(record.model_offers), (std::vector<std::string>{"s1/young"}));
  EXPECT_TRUE(record.connection_offers.empty());
}

TEST_F(OfferBoardTest, ModelStartsUpdateInPlaceAndAFullNetworkLosesItsFinishedOnesFirst) {
  board_.put(start("running", s1_, "downloading"));
  board_.put(start("done", s1_, "ready"));
  now_ = 2000;
  EXPECT_TRUE(board_.update_model_start(s1_, "running", [](ModelStartRequest& s) { s.progress_pct = 50; }));
  EXPECT_FALSE(board_.update_model_start(s2_, "running", [](ModelStartRequest&) {}));
  auto starts = board_.snapshot().model_starts;
  EXPECT_EQ(starts[0].progress_pct, 50);
  EXPECT_EQ(starts[0].updated_at_unix, 2000u);
  for (std::size_t i = 2; i < kBoardEntriesPerNetwork; ++i)
    board_.put(start("p" + std::to_string(i), s1_, "pending"));
  board_.put(start("one-more", s1_, "pending"));
  starts = board_.snapshot().model_starts;
  ASSERT_EQ(starts.size(), kBoardEntriesPerNetwork);
  EXPECT_EQ(starts.front().req_id, "running");
  EXPECT_EQ(std::ranges::count(starts, std::string("done"), &ModelStartRequest::req_id), 0);
}

// What a sender wrote into an offer, 100 KB a field: the board keeps the
// start of each text and says it was cut, and finds the entry by the id as it
// came; short texts stay as they are.
TEST_F(OfferBoardTest, EveryTextIsBoundedAsItIsStoredAndACutTextSaysSo) {
  const std::string huge(100 * 1024, 'x');
  const std::string marker = "\xE2\x80\xA6[cut: 102400 bytes]";
  const std::string cut = std::string(kOfferTextLimit - marker.size(), 'x') + marker;
  // A character that straddles the cut is not split: the cut comes before it.
  const std::string euro_marker = "\xE2\x80\xA6[cut: 300 bytes]";
  const std::size_t euro_at = kOfferTextLimit - euro_marker.size() - 1;
  std::string euros = std::string(euro_at, 'e') + "\xE2\x82\xAC";
  euros.resize(300, 'e');
  const std::string euros_cut = std::string(euro_at, 'e') + euro_marker;
  const struct {
    std::string given;
    std::string kept;
  } cases[] = {
      {huge, cut},
      {euros, euros_cut},
      {std::string(kOfferTextLimit, 'y'), std::string(kOfferTextLimit, 'y')},
      {"llama3:8b", "llama3:8b"},
  };
  for (const auto& c : cases) {
    OfferBoard board([this] { return now_; });
    board.put(IncomingConnectionOffer{c.given, c.given, c1_, c.given, now_});
    IncomingModelOffer model_offer = offer(c.given, s1_);
    model_offer.model = model_offer.requested_by = c.given;
    board.put(std::move(model_offer));
    ModelStartRequest model_start = start(c.given, s1_, c.given);
    model_start.model = c.given;
    board.put(std::move(model_start));
    ASSERT_TRUE(board.update_model_start(s1_, c.given, [&](ModelStartRequest& s) {
      s.provider_peer = c.given;
      s.message = c.given;
      s.peers = std::vector<std::string>{c.given};
    }));
    const auto record = board.snapshot();
    ASSERT_EQ(record.connection_offers.size(), 1u);
    const auto& connection = record.connection_offers[0];
    EXPECT_EQ((std::vector{connection.req_id, connection.model, connection.requested_by}),
              (std::vector{c.kept, c.kept, c.kept}));
    ASSERT_EQ(record.model_offers.size(), 1u);
    const auto& model = record.model_offers[0];
    EXPECT_EQ((std::vector{model.req_id, model.model, model.requested_by}),
              (std::vector{c.kept, c.kept, c.kept}));
    ASSERT_EQ(record.model_starts.size(), 1u);
    const auto& start = record.model_starts[0];
    EXPECT_EQ((std::vector{start.req_id, start.model, start.status, *start.provider_peer, *start.message,
                           start.peers->at(0)}),
              (std::vector{c.kept, c.kept, c.kept, c.kept, c.kept, c.kept}));
    // Found and answered by the id as it came, and by the id as the status shows it.
    EXPECT_TRUE(board.find_connection_offer(c1_, c.given));
    EXPECT_TRUE(board.take_connection_offer(c1_, c.kept));
    EXPECT_TRUE(board.take_model_offer(s1_, c.given));
  }
}

TEST_F(OfferBoardTest, AModelStartsPeersAreBoundedInNumberAndTheCutSaysHowManyMore) {
  std::vector<std::string> peers;
  for (int i = 0; i < 10'000; ++i) peers.push_back("peer-" + std::to_string(i));
  ModelStartRequest ready = start("q", s1_, "ready");
  ready.peers = peers;
  board_.put(ready);
  auto kept = *board_.snapshot().model_starts.at(0).peers;
  ASSERT_EQ(kept.size(), kOfferPeersLimit);
  EXPECT_EQ(kept[kOfferPeersLimit - 2], "peer-" + std::to_string(kOfferPeersLimit - 2));
  EXPECT_EQ(kept.back(), "\xE2\x80\xA6[cut: " + std::to_string(10'000 - kOfferPeersLimit + 1) + " more]");
  // An update keeps what was kept as it is.
  ASSERT_TRUE(board_.update_model_start(s1_, "q", [](ModelStartRequest&) {}));
  EXPECT_EQ(*board_.snapshot().model_starts.at(0).peers, kept);
  // Up to the bound the list is kept as it came.
  peers.resize(kOfferPeersLimit);
  ready.peers = peers;
  board_.put(ready);
  EXPECT_EQ(*board_.snapshot().model_starts.at(0).peers, peers);
}

// The lines of at most kOfferLogsPerSender offers of a sender go out in a
// second; the first of the next second says how many were held back. Senders
// do not share a budget, and a flood under ever new names does not grow the
// table past its bound.
TEST_F(OfferBoardTest, OfferLinesAreBoundedPerSenderAndSecond) {
  OfferLogBudget& budget = board_.log_budget();
  auto shown = [&](std::string_view sender, int offers) {
    int granted = 0;
    for (int i = 0; i < offers; ++i) granted += budget.take(sender) ? 1 : 0;
    return granted;
  };
  EXPECT_EQ(shown("flooder", 600), static_cast<int>(kOfferLogsPerSender));
  EXPECT_EQ(shown("someone-else", 1), 1);
  EXPECT_EQ(held_back_note(budget.take("someone-else")), "");
  now_ += 1;
  const auto next = budget.take("flooder");
  EXPECT_TRUE(next);
  EXPECT_EQ(next.held_back, 600 - kOfferLogsPerSender);
  EXPECT_EQ(held_back_note(next), " (595 more offer(s) from this sender not shown)");
  EXPECT_EQ(budget.take("flooder").held_back, 0u);

  // 100,000 offers of as many names in one second: the names past the table's
  // bound share one budget.
  OfferLogBudget fresh([this] { return now_; });
  int granted = 0;
  for (int i = 0; i < 100'000; ++i) granted += fresh.take("name-" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(granted, static_cast<int>(kOfferLogSenders + kOfferLogsPerSender));
}

TEST(BoardRecords, JsonFormsNameTheNetworkWhereTheStatusAlwaysHadIt) {
  using platform::json::write;
  ModelStartRequest requested{.req_id = "s1",
                              .model = "m",
                              .network = NetworkRef::cluster("c1"),
                              .status = "submitted",
                              .progress_pct = 0,
                              .provider_peer = std::nullopt,
                              .peers = std::vector<std::string>{"p"},
                              .message = "Request submitted to lobby",
                              .updated_at_unix = 5};
  EXPECT_EQ(
      write(requested),
      R"({"req_id":"s1","model":"m","cluster_id":"c1","status":"submitted","progress_pct":0,"peers":["p"],)"
      R"("message":"Request submitted to lobby","updated_at_unix":5})");
  IncomingModelOffer gossiped = offer("r", NetworkRef::swarm("s1"), 7);
  EXPECT_EQ(write(gossiped), R"({"req_id":"r","model":"llama","swarm_id":"s1","requested_by":"peer-x",)"
                             R"("estimated_vram_mb":4096,"received_at_unix":7})");
  gossiped.disk_size_mb = 10;
  gossiped.run_on_requester = false;
  EXPECT_EQ(write(gossiped), R"({"req_id":"r","model":"llama","swarm_id":"s1","requested_by":"peer-x",)"
                             R"("estimated_vram_mb":4096,"disk_size_mb":10,"run_on_requester":false,)"
                             R"("received_at_unix":7})");
  EXPECT_EQ(write(IncomingConnectionOffer{"c", "m", NetworkRef::cluster("c1"), "peer-a", 3}),
            R"({"req_id":"c","model":"m","cluster_id":"c1","requested_by":"peer-a","received_at_unix":3})");
  EXPECT_EQ(write(LocalModelRunView{"j", "m", "ready", std::nullopt, std::nullopt, 9}),
            R"({"job_id":"j","model":"m","status":"ready","updated_at_unix":9})");
  // The status is only ever written.
  EXPECT_FALSE(platform::json::read<IncomingModelOffer>("{}"));
}

}  // namespace
}  // namespace zurera
