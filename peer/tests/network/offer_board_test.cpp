// The offer board: one entry per (network, request id), networks kept apart,
// bounded per network, answered and expired offers gone, a stopped network's
// entries dropped; and the records' JSON forms.
#include "network/offer_board.hpp"

#include <gtest/gtest.h>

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
