// The remote leg of the proxy: which network serves a model, and the reply
// channel between the proxy and a manager.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "llm_proxy/remote_network.hpp"
#include "network/proxy_command.hpp"
#include "network/remote_reply.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera {
namespace {

using nlohmann::json;

// Builds a model list from literal JSON, which must be an array; text that does not parse throws
// and fails the test.
std::vector<json> catalog(std::string_view text) {
  return json::parse(text).get<std::vector<json>>();
}

// One catalog entry per case. Both pickers run on each entry, so an entry with only swarm fields
// must also give no cluster, and the other way round.
TEST(RemoteNetwork, PicksTheNamedOrBusiestNetwork) {
  struct Case {
    const char* entry;
    std::optional<std::string> swarm;
    std::optional<std::string> cluster;
  };
  // A direct id beats the list, even against nine peers. In a list the highest peer_count wins and
  // a tie goes to the later entry (3 and 3 give "b"); a count of -1 or 1.5 does not beat 0. An id
  // of the wrong type gives no answer at all: _swarm_id 7 does not fall back to the list, nor
  // cluster_id 3 to the room. A cluster entry with no id does fall back to _room_id, and
  // _cluster_id comes before _room_id.
  const Case cases[] = {
      {R"({"name":"m","_swarm_id":"s1","_swarms":[{"swarm_id":"s2","peer_count":9}]})", "s1", std::nullopt},
      {R"({"name":"m","_swarms":[{"swarm_id":"a","peer_count":3},{"swarm_id":"b","peer_count":3}]})", "b",
       std::nullopt},
      {R"({"name":"m","_swarms":[{"swarm_id":"a","peer_count":2},{"swarm_id":"b"}]})", "a", std::nullopt},
      {R"({"name":"m","_swarms":[{"swarm_id":"a","peer_count":-1},{"swarm_id":"b","peer_count":0}]})", "b",
       std::nullopt},
      {R"({"name":"m","_swarms":[{"swarm_id":"a","peer_count":1.5},{"swarm_id":"b","peer_count":0}]})", "b",
       std::nullopt},
      {R"({"name":"m","_swarm_id":7,"_swarms":[{"swarm_id":"a","peer_count":1}]})", std::nullopt,
       std::nullopt},
      {R"({"name":"m","_swarms":[]})", std::nullopt, std::nullopt},
      {R"({"name":"m","_clusters":[{"peer_count":5}],"_room_id":"r"})", std::nullopt, "r"},
      {R"({"name":"m","_clusters":[{"cluster_id":3,"peer_count":5}],"_room_id":"r"})", std::nullopt,
       std::nullopt},
      {R"({"name":"m","_room_id":"r"})", std::nullopt, "r"},
      {R"({"name":"m","_cluster_id":"c","_room_id":"r"})", std::nullopt, "c"},
      {R"({"name":"m","_clusters":[{"cluster_id":"x","peer_count":4},{"cluster_id":"y","peer_count":2}]})",
       std::nullopt, "x"},
      {R"({"name":"M","_swarm_id":"s"})", std::nullopt, std::nullopt},
      {R"({"name":7,"_swarm_id":"s"})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto list = catalog(std::string("[") + c.entry + "]");
    EXPECT_EQ(pick_swarm_for_model(list, "m"), c.swarm) << c.entry;
    EXPECT_EQ(pick_cluster_for_model(list, "m"), c.cluster) << c.entry;
  }
}

// The first matching entry in list order wins, not the closest one: asking for "x.gguf" finds the
// earlier "x" although an exact match follows. The suffix may be missing on either side but is
// case-sensitive, so "x.GGUF" finds nothing.
TEST(RemoteNetwork, MatchesNamesExactlyOrWithoutTheGgufSuffix) {
  const auto list = catalog(R"([{"name":"x","_swarm_id":"first"},{"name":"x.gguf","_swarm_id":"second"}])");
  EXPECT_EQ(pick_swarm_for_model(list, "x"), "first");
  EXPECT_EQ(pick_swarm_for_model(list, "x.gguf"), "first");
  EXPECT_EQ(pick_swarm_for_model(list, "x.GGUF"), std::nullopt);
  EXPECT_EQ(pick_swarm_for_model(catalog(R"([{"name":"y.gguf","_swarm_id":"s"}])"), "y"), "s");
  EXPECT_EQ(find_network_entry({}, "x"), nullptr);
}

// Scope "both" prefers the swarm and takes the cluster when there is no swarm. A narrower scope
// does not fall back: a model known only to the other kind of network gives nothing.
TEST(RemoteNetwork, ScopeDecidesBetweenSwarmAndCluster) {
  const auto both = catalog(R"([{"name":"m","_swarm_id":"s","_cluster_id":"c"}])");
  const auto cluster_only = catalog(R"([{"name":"m","_cluster_id":"c"}])");
  const auto swarm_only = catalog(R"([{"name":"m","_swarm_id":"s"}])");
  struct Case {
    // Points at one of the lists above, which outlive the cases.
    const std::vector<json>* list;
    NetworkScope scope;
    std::optional<RemoteNetwork> expected;
  };
  const Case cases[] = {
      {&both, NetworkScope::both, RemoteNetwork::swarm},
      {&both, NetworkScope::cluster, RemoteNetwork::cluster},
      {&both, NetworkScope::swarm, RemoteNetwork::swarm},
      {&cluster_only, NetworkScope::both, RemoteNetwork::cluster},
      {&cluster_only, NetworkScope::swarm, std::nullopt},
      {&swarm_only, NetworkScope::cluster, std::nullopt},
      {&swarm_only, NetworkScope::both, RemoteNetwork::swarm},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_remote_network(*c.list, "m", c.scope), c.expected) << network_scope_label(c.scope);
    EXPECT_EQ(choose_remote_network(*c.list, "other", c.scope), std::nullopt);
  }
}

// A network entry is added to a listing only if its name is text and is not already in the listed
// set; an entry with no name is dropped as well.
TEST(RemoteNetwork, ListingKeepsOnlyUnlistedTextNames) {
  const std::set<std::string, std::less<>> listed{"m"};
  EXPECT_FALSE(keep_unlisted_network_entry(listed, json{{"name", "m"}}));
  EXPECT_TRUE(keep_unlisted_network_entry(listed, json{{"name", "n"}}));
  EXPECT_FALSE(keep_unlisted_network_entry(listed, json{{"name", 1}}));
  EXPECT_FALSE(visible_network_entry({}, json::object()));
  EXPECT_TRUE(visible_network_entry({}, json{{"name", "m"}}));
}

class ReplyChannelTest : public ::testing::Test {
 protected:
  // Runs one channel operation to its end before the test goes on, so sends and receives happen in
  // the order they are written.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }
  // Two loops, so that a test can put a sender on loop 1 while it waits for the receiver.
  platform::runtime::Runtime runtime{2};
};

// The reply ends when the last copy of the sender is gone, and the receiver still gets everything
// queued before that.
TEST_F(ReplyChannelTest, TheReplyEndsWithTheLastSenderAfterEveryQueuedItem) {
  auto channel = make_proxy_reply_channel(runtime.executor());
  auto sender = std::move(channel.sender);
  auto copy = sender;
  // A full queue: the end marker must wait for room, not overtake the items or get lost.
  for (std::size_t i = 0; i < kProxyReplyCapacity; ++i) {
    ASSERT_TRUE(run(sender.send(ProxyReplyItem::chunk(std::to_string(i)))));
  }
  // Both copies have to go. The queue is at capacity at this moment, so the end has no free slot
  // yet.
  sender.reset();
  copy.reset();
  std::size_t received = 0;
  for (;;) {
    auto next = run(channel.receiver.receive(std::chrono::seconds(10)));
    // A timeout here would mean that the end got lost; stopping the test also keeps the loop from
    // going on without an end.
    ASSERT_NE(next.outcome, ProxyReplyWait::Outcome::timed_out);
    if (next.outcome == ProxyReplyWait::Outcome::ended) break;
    // The items were numbered when sent, so a lost, repeated or reordered one shows at once.
    EXPECT_EQ(next.item.text, std::to_string(received));
    ++received;
  }
  EXPECT_EQ(received, kProxyReplyCapacity);

  // While one copy remains, the reply goes on.
  auto second = make_proxy_reply_channel(runtime.executor());
  auto kept = second.sender;
  second.sender.reset();
  // Nothing is queued and one copy is left, so the wait must run out and not report an end.
  EXPECT_EQ(run(second.receiver.receive(std::chrono::milliseconds(1))).outcome,
            ProxyReplyWait::Outcome::timed_out);
  kept.reset();
  EXPECT_EQ(run(second.receiver.receive(std::chrono::seconds(10))).outcome, ProxyReplyWait::Outcome::ended);
}

// Errors travel through the same queue as chunks and do not close it: after both are read the
// channel is merely silent, which the receiver reports as a timeout.
TEST_F(ReplyChannelTest, ErrorsAndChunksKeepTheirOrderAndTimeoutsReportSilence) {
  auto channel = make_proxy_reply_channel(runtime.executor());
  auto sender = std::move(channel.sender);
  EXPECT_TRUE(run(sender.send(ProxyReplyItem::chunk("a"))));
  EXPECT_TRUE(run(sender.send(ProxyReplyItem::error("boom"))));
  auto first = run(channel.receiver.receive(std::chrono::seconds(10)));
  auto second = run(channel.receiver.receive(std::chrono::seconds(10)));
  EXPECT_EQ(first.item, ProxyReplyItem::chunk("a"));
  EXPECT_EQ(second.item, ProxyReplyItem::error("boom"));
  EXPECT_EQ(run(channel.receiver.receive(std::chrono::milliseconds(1))).outcome,
            ProxyReplyWait::Outcome::timed_out);
  // The receiver goes: the serving side's next send fails.
  channel.receiver = ProxyReplyReceiver();
  EXPECT_FALSE(run(sender.send(ProxyReplyItem::chunk("late"))));
  // A default-constructed sender belongs to no channel; its send reports failure.
  EXPECT_FALSE(run(ProxyReplySender().send(ProxyReplyItem::chunk("x"))));
}

// A receiver that waits (nothing queued yet) gets the item that comes before
// its deadline, and the end that follows it.
TEST_F(ReplyChannelTest, WhatComesWhileTheReceiverWaitsIsTakenBeforeItsDeadline) {
  auto channel = make_proxy_reply_channel(runtime.executor());
  auto sender = std::move(channel.sender);
  // The sender is a parameter, so the coroutine frame owns a copy. That copy keeps the reply open
  // during the pause, and its release when the coroutine finishes ends the reply.
  auto later = [](ProxyReplySender sender) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(boost::asio::use_awaitable);
    (void)co_await sender.send(ProxyReplyItem::chunk("late but in time"));
  };
  // Started on loop 1 and left to itself, so that the send can come while this thread is blocked
  // in the receive below.
  boost::asio::co_spawn(runtime.loop(1).get_executor(), later(sender), boost::asio::detached);
  // Leaves the coroutine's copy as the last one; with this one still alive the final receive would
  // time out instead of seeing the end.
  sender.reset();
  const auto item = run(channel.receiver.receive(std::chrono::seconds(10)));
  EXPECT_EQ(item.outcome, ProxyReplyWait::Outcome::item);
  EXPECT_EQ(item.item, ProxyReplyItem::chunk("late but in time"));
  EXPECT_EQ(run(channel.receiver.receive(std::chrono::seconds(10))).outcome, ProxyReplyWait::Outcome::ended);
}

// The sending side hears, once, that the receiver went before the reply's
// end (dropped, or its wait cancelled as when the local client leaves), so
// that the request ends where it runs; a receiver that read the end tells
// nothing when it goes.
TEST_F(ReplyChannelTest, TheSendingSideHearsWhenTheReceiverGoesBeforeTheEnd) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The ways a receiver can go. All but told_late set the handler before the receiver is dropped.
  enum class Going { dropped, after_the_end, wait_cancelled, told_late };
  struct Case {
    const char* name;
    Going going;
    bool told;
  };
  const Case cases[] = {
      {"dropped while the reply goes on", Going::dropped, true},
      {"dropped after reading the end", Going::after_the_end, false},
      {"its wait cancelled (the client left), then dropped", Going::wait_cancelled, true},
      {"a handler set after it went is told at once", Going::told_late, true},
  };
  for (const Case& c : cases) {
    auto channel = make_proxy_reply_channel(runtime.executor());
    // Atomic because the handler may run on a thread of the runtime while the test reads the count
    // here.
    std::atomic<int> told{0};
    const auto tell = [&told] { ++told; };
    if (c.going != Going::told_late) channel.sender.on_receiver_gone(tell);
    ASSERT_TRUE(run(channel.sender.send(ProxyReplyItem::chunk("a"))));
    // Takes the one queued item, so that a later receive has to wait or finds the end.
    EXPECT_EQ(run(channel.receiver.receive(std::chrono::seconds(10))).item, ProxyReplyItem::chunk("a"));
    if (c.going == Going::after_the_end) {
      channel.sender.reset();
      EXPECT_EQ(run(channel.receiver.receive(std::chrono::seconds(10))).outcome,
                ProxyReplyWait::Outcome::ended);
    }
    if (c.going == Going::wait_cancelled) {
      // Races the receive against a 20 ms timer. The || operator cancels the side that loses, and
      // the index of its result names the winner: 1 is the timer, so true means that the wait was
      // cancelled.
      auto cut_short = [](ProxyReplyReceiver& receiver) -> boost::asio::awaitable<bool> {
        boost::asio::steady_timer client(co_await boost::asio::this_coro::executor,
                                         std::chrono::milliseconds(20));
        auto raced = co_await (receiver.receive(std::chrono::seconds(10)) ||
                               client.async_wait(boost::asio::use_awaitable));
        co_return raced.index() == 1;
      };
      EXPECT_TRUE(run(cut_short(channel.receiver))) << c.name;
    }
    // Assigning an empty receiver drops the old one. In the wait_cancelled case this comes after
    // the cancelled wait, yet the handler may be called only once for the two.
    channel.receiver = ProxyReplyReceiver();
    if (c.going == Going::told_late) channel.sender.on_receiver_gone(tell);
    // An exact count, so a second call fails the test just as a missing one does.
    EXPECT_EQ(told.load(), c.told ? 1 : 0) << c.name;
    EXPECT_EQ(channel.sender.receiver_gone(), c.told) << c.name;
  }
}

// Collecting a whole reply gives either all the text or one error; "ab" received before an error
// or a silence is not returned.
TEST_F(ReplyChannelTest, WholeRemoteRepliesAreBounded) {
  struct Case {
    const char* name;
    std::vector<ProxyReplyItem> items;
    // When false, the sender stays alive in the channel, so the result must come from the error
    // item or from the idle timeout, not from an end of the reply.
    bool end;  // the serving side finishes
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"joined", {ProxyReplyItem::chunk("ab"), ProxyReplyItem::chunk("cd")}, true, std::string("abcd")},
      {"error ends it", {ProxyReplyItem::chunk("ab"), ProxyReplyItem::error("no")}, false, fail("no")},
      {"over the cap",
       {ProxyReplyItem::chunk("abcde"), ProxyReplyItem::chunk("fghij")},
       true,
       fail(std::string(kRemoteReplyTooLargeText))},
      {"silent peer", {ProxyReplyItem::chunk("ab")}, false, fail(std::string(kRemoteReplyTimeoutText))},
  };
  RemoteLimits limits;
  // The cap counts the whole reply, not one item: "ab" and "cd" make 4 bytes and fit, while
  // "abcde" and "fghij" are under 8 each but make 10 together.
  limits.whole_reply_bytes = 8;
  limits.reply_idle_timeout = std::chrono::milliseconds(20);
  for (const Case& c : cases) {
    auto channel = make_proxy_reply_channel(runtime.executor());
    for (const ProxyReplyItem& item : c.items) ASSERT_TRUE(run(channel.sender.send(item)));
    if (c.end) channel.sender.reset();
    EXPECT_EQ(run(collect_remote_reply(channel.receiver, limits)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zurera
