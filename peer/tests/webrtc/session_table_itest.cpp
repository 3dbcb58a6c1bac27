// The session table of one cluster over real peer connections.
#include <gtest/gtest.h>

#include "platform/webrtc/tests/loopback_pair.hpp"
#include "webrtc/rtc_ice_servers.hpp"
#include "webrtc/session_table.hpp"

namespace zurera {
namespace {

namespace asio = boost::asio;
using platform::webrtc::testing::LoopbackPair;

// Two cluster tables write into one shared connection table, so the tests can tell what a cluster
// does to its own records from what it does to another's.
class SessionTable : public ::testing::Test {
 protected:
  // The connection gets no ICE servers and is never negotiated, and the session has no data
  // channel. That is enough for tests that only ask whether a connection was closed.
  std::shared_ptr<WebRtcPeerSession> new_session() {
    auto connection = create_peer_connection(pair_.io.get_executor(), {});
    EXPECT_TRUE(connection) << connection.error();
    auto session = std::make_shared<WebRtcPeerSession>();
    session->peer_connection = *connection;
    return session;
  }
  // Hands out a copy, so checks made after the call do not depend on the entry staying in the
  // table.
  std::optional<ConnectionRecord> record(const std::string& key) {
    return connections_->with([&](ConnectionTable& table) -> std::optional<ConnectionRecord> {
      auto found = table.find(key);
      if (found == table.end()) return std::nullopt;
      return found->second;
    });
  }
  // These wrappers give the table's coroutines a result for `pair_.run` to return. The peer is
  // taken by value because a coroutine frame keeps its own copy of such a parameter, whereas a
  // reference could outlive its string.
  static asio::awaitable<bool> close_peer(WebRtcSessionTable* table, std::string peer) {
    co_await table->close_peer_session(std::move(peer));
    co_return true;
  }
  static asio::awaitable<bool> close_side(WebRtcSessionTable* table, std::string peer, std::uint8_t side) {
    co_await table->close_session(std::move(peer), side);
    co_return true;
  }
  static asio::awaitable<bool> close_all(WebRtcSessionTable* table) {
    co_await table->close_all();
    co_return true;
  }
  // Closes what a test left behind while the loop in `pair_` can still run the closing coroutines.
  // It also runs on tables that are already empty.
  void TearDown() override {
    pair_.run(close_all(&c1_));
    pair_.run(close_all(&c2_));
  }

  // Members are destroyed in reverse order: declared first, the pair and its loop outlive the
  // tables and the sessions they hold.
  LoopbackPair pair_;
  std::shared_ptr<SharedConnectionTable> connections_ = std::make_shared<SharedConnectionTable>();
  // Counts the notifications of both tables together; declared before them because their callbacks
  // write to it.
  int changes_ = 0;
  WebRtcSessionTable c1_{"c1", connections_, [this] { ++changes_; }};
  WebRtcSessionTable c2_{"c2", connections_, [this] { ++changes_; }};
};

TEST_F(SessionTable, RecordsPerPeerAndClusterAndCloseRemovesOnlyItsOwn) {
  c1_.register_peer_session("p", 0, kOfferingDirection);
  const auto first = record("p@cluster:c1")->connected_at;
  // Registering the same peer and side again updates the one record: the flags become 5, and the
  // size check below still finds two records, one per cluster.
  c1_.register_peer_session("p", 5, kOfferingDirection);
  c2_.register_peer_session("p", 0, kAnsweringDirection);
  auto in_c1 = record("p@cluster:c1");
  ASSERT_TRUE(in_c1);
  // Not strictly greater, since both registrations may fall on the same clock reading.
  EXPECT_GE(in_c1->connected_at, first);
  EXPECT_EQ(in_c1->attestation_flags, 5u);
  EXPECT_EQ(in_c1->peer_id, "p");
  EXPECT_EQ(in_c1->cluster_id, "c1");
  EXPECT_EQ(in_c1->direction, ConnectionDirection::outbound);
  EXPECT_FALSE(in_c1->data_channel_open);
  // c2 registered the answering side, so its key carries the suffix and its direction is inbound.
  EXPECT_EQ(record("p@cluster:c2/answered")->direction, ConnectionDirection::inbound);
  EXPECT_EQ(connections_->with([](ConnectionTable& table) { return table.size(); }), 2u);

  // Closing a peer without a session still removes its record.
  std::vector<std::string> forgotten;
  c1_.forget_peer = [&](const std::string& peer) { forgotten.push_back(peer); };
  const int before = changes_;
  pair_.run(close_peer(&c1_, "p"));
  EXPECT_FALSE(record("p@cluster:c1"));
  EXPECT_TRUE(record("p@cluster:c2/answered"));
  EXPECT_EQ(forgotten, std::vector<std::string>{"p"});
  // Checks that the close was announced, without fixing how many times.
  EXPECT_GT(changes_, before);
}

TEST_F(SessionTable, AReplacedSessionIsClosedAndAClosedSessionLeavesTheTable) {
  auto old_session = new_session();
  auto new_one = new_session();
  // A connection that was never negotiated does not count as down; otherwise the checks for
  // closing below would prove nothing.
  EXPECT_FALSE(peer_connection_is_down(*old_session->peer_connection));
  EXPECT_FALSE(session_data_channel_open(*old_session));
  c1_.insert("p", kOfferingDirection, old_session);
  // Same peer and side, so this takes the place of the old session. `insert` is a plain call and
  // the old connection may close later, hence the bounded wait.
  c1_.insert("p", kOfferingDirection, new_one);
  EXPECT_EQ(c1_.find("p", kOfferingDirection), new_one);
  ASSERT_TRUE(pair_.run_until([&] { return peer_connection_is_down(*old_session->peer_connection); }))
      << "the replaced connection was not closed";
  EXPECT_FALSE(peer_connection_is_down(*new_one->peer_connection));

  // Sessions and records are entered separately; this adds the record so that the close can be
  // seen to remove both.
  c1_.register_peer_session("p", 0, kOfferingDirection);
  pair_.run(close_peer(&c1_, "p"));
  EXPECT_EQ(c1_.find("p", kOfferingDirection), nullptr);
  // No wait needed here: `close_peer` has run to its end, and the connection must be down by then.
  EXPECT_TRUE(peer_connection_is_down(*new_one->peer_connection));
  EXPECT_FALSE(record("p@cluster:c1"));
}

TEST_F(SessionTable, ASessionCountsAsOpenOnlyWhileItsChannelIsOpen) {
  ASSERT_EQ(pair_.connect(), "");
  auto session = std::make_shared<WebRtcPeerSession>();
  // The session shares the connection of the live pair, so its state is that of a real, connected
  // peer.
  session->peer_connection = pair_.a.pc;
  c1_.insert("p", kOfferingDirection, session);
  EXPECT_FALSE(c1_.has_open_peer_session("p", kOfferingDirection));  // no channel yet
  session->data_channel = pair_.a.channel;
  EXPECT_TRUE(c1_.has_open_peer_session("p", kOfferingDirection));
  EXPECT_FALSE(c1_.has_open_peer_session("p", kAnsweringDirection));
  EXPECT_FALSE(c1_.has_open_peer_session("other", kOfferingDirection));
  // Finds the side from the channel's address alone.
  EXPECT_EQ(c1_.side_of("p", pair_.a.channel.get()), kOfferingDirection);
  c1_.register_peer_session("p", 0, kOfferingDirection);
  // The flag in the record is set by hand and is separate from `has_open_peer_session`, which
  // looks at the session itself.
  c1_.set_data_channel_open("p", kOfferingDirection, true);
  EXPECT_TRUE(record("p@cluster:c1")->data_channel_open);
  pair_.a.channel->close();
  // Nothing runs the loop between the close and this check, so the answer must come from the
  // channel's current state, not from a later event.
  EXPECT_FALSE(c1_.has_open_peer_session("p", kOfferingDirection));
}

// A peer that lends to and borrows from another holds one session per side:
// neither replaces the other, each has its own record, closing one leaves
// the other (and the peer's statistics), closing the peer takes both.
TEST_F(SessionTable, TheOfferedAndTheAnsweredSessionOfOnePeerLiveSideBySide) {
  auto offered = new_session();
  auto answered = new_session();
  c1_.insert("p", kOfferingDirection, offered);
  c1_.insert("p", kAnsweringDirection, answered);
  c1_.register_peer_session("p", 0, kOfferingDirection);
  c1_.register_peer_session("p", 0, kAnsweringDirection);
  EXPECT_EQ(c1_.find("p", kOfferingDirection), offered);
  EXPECT_EQ(c1_.find("p", kAnsweringDirection), answered);
  // Inserting the answered session must not have closed the offered one, as a second insert on the
  // same side would.
  EXPECT_FALSE(peer_connection_is_down(*offered->peer_connection));
  EXPECT_EQ(record("p@cluster:c1")->direction, ConnectionDirection::outbound);
  EXPECT_EQ(record("p@cluster:c1/answered")->direction, ConnectionDirection::inbound);

  std::vector<std::string> forgotten;
  c1_.forget_peer = [&](const std::string& peer) { forgotten.push_back(peer); };
  pair_.run(close_side(&c1_, "p", kAnsweringDirection));
  EXPECT_TRUE(peer_connection_is_down(*answered->peer_connection));
  EXPECT_FALSE(peer_connection_is_down(*offered->peer_connection));
  EXPECT_FALSE(record("p@cluster:c1/answered"));
  EXPECT_TRUE(record("p@cluster:c1"));
  // `forget_peer` is held back while either side still has a session.
  EXPECT_TRUE(forgotten.empty()) << "the peer still has a session";

  // Fills the answering side again, this time without a record, so that closing the peer has two
  // sessions to take down.
  c1_.insert("p", kAnsweringDirection, new_session());
  pair_.run(close_peer(&c1_, "p"));
  EXPECT_EQ(c1_.find("p", kOfferingDirection), nullptr);
  EXPECT_EQ(c1_.find("p", kAnsweringDirection), nullptr);
  EXPECT_TRUE(peer_connection_is_down(*offered->peer_connection));
  EXPECT_FALSE(record("p@cluster:c1"));
  // Two sessions closed, but the peer is forgotten once.
  EXPECT_EQ(forgotten, std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace zurera
