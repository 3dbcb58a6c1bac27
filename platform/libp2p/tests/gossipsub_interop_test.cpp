// Gossipsub against a real js-libp2p node (@chainsafe/libp2p-gossipsub):
// messages both ways on a shared topic, signatures each side accepts or
// refuses, an oversized message from js dropped without losing the stream,
// and a line ours - js - ours that delivers once.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/libp2p/detail/deadline.hpp"
#include "platform/libp2p/node.hpp"
#include "platform/libp2p/tests/js_peer.hpp"
#include "platform/libp2p/tests/node_events.hpp"
#include "platform/libp2p/tests/raw_pubsub_peer.hpp"
#include "platform/libp2p/tests/run_task.hpp"

namespace zurera::platform::libp2p {
namespace {

using nlohmann::json;
using testing::EventLog;
using testing::JsPeer;
using testing::RawPubsubPeer;
using testing::run_task;
using namespace std::chrono_literals;

// Must not contain a space, because it is pasted into the space-separated commands sent to the js
// process.
const std::string kTopic = "zurera/catalog/interop";

class GossipInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing js setup shows up as
    // a failed test, not a silent pass.
    ASSERT_FALSE(JsPeer::script().empty()) << "js-libp2p peer missing: run scripts/interop-deps <build dir>";
  }
  // Belongs to the fixture so that it outlives the nodes and the js process, which are locals of
  // the test bodies and hold on to it.
  boost::asio::io_context io;
};

struct Ours {
  explicit Ours(boost::asio::io_context& io)
      : node(Node::create(io.get_executor(), Keypair::generate(), config())), events(node) {
    // Subscribes before any dial, so the topic is already known when a connection comes up and can
    // be announced to the peer.
    node->subscribe(kTopic);
  }
  static NodeConfig config() {
    NodeConfig config;
    config.protocol_version = "/zurera/1.0.0";
    // Gossipsub is off unless a configuration is given; the default values are enough here.
    config.gossipsub = GossipsubConfig{};
    return config;
  }
  std::string id() const { return node->local_peer_id().to_string(); }
  // Declared before the event log, which is built from it; members are initialised in this order.
  std::shared_ptr<Node> node;
  EventLog events;
};

// Builds a dialable address from the js "listening" event: its first listen address with the peer
// id appended.
Multiaddr js_address(const json& listening) {
  return *Multiaddr::parse(listening["addrs"][0].get<std::string>() + "/p2p/" +
                           listening["peerId"].get<std::string>());
}

// Dials js and waits until each side knows the other subscribes to the topic.
Task<void> join(Ours& ours, JsPeer& js, const json& listening) {
  // Only starts the dial; the two waits below tell when it has led somewhere. Publishing earlier
  // could fail for lack of peers, or the message could miss a side that does not know of the
  // subscription yet.
  ours.node->dial(js_address(listening));
  std::function<bool(const GossipsubSubscribed&)> js_topic = [&](const GossipsubSubscribed& s) {
    return s.peer.to_string() == listening["peerId"].get<std::string>() && s.topic == kTopic;
  };
  co_await ours.events.next<GossipsubSubscribed>(js_topic);
  std::string our_id = ours.id();
  // One event can list several topics and also reports unsubscribing, so the peer, the topic and
  // the subscribe flag must all match.
  std::function<bool(const json&)> ours_subscribed = [our_id](const json& e) {
    if (e["ev"] != "subscription-change" || e["peer"] != our_id) return false;
    for (const auto& s : e["subscriptions"])
      if (s["topic"] == kTopic && s["subscribe"] == true) return true;
    return false;
  };
  co_await js.wait(ours_subscribed);
}

TEST_F(GossipInterop, MessagesBothWaysAndOversizedOnesDropped) {
  JsPeer js(io, {"--topic", kTopic});
  Ours ours(io);
  // The coroutine reads its captures through this closure, so the closure needs a name and must
  // live until run_task returns.
  auto test = [&]() -> Task<bool> {
    auto listening = co_await js.wait_event("listening");
    co_await join(ours, js, listening);

    auto id = ours.node->publish(kTopic, as_bytes(std::string("hello js")));
    EXPECT_TRUE(id);
    auto at_js = co_await js.wait_event("gossip");
    EXPECT_EQ(at_js["text"], "hello js");
    EXPECT_EQ(at_js["from"], ours.id());
    EXPECT_EQ(at_js["type"], "signed");
    EXPECT_EQ(at_js["topic"], kTopic);

    js.send("pub " + kTopic + " hello ours");
    auto at_ours = co_await ours.events.next<GossipsubMessage>();
    EXPECT_EQ(as_text(at_ours.message.data), "hello ours");
    EXPECT_EQ(at_ours.message.source.to_string(), listening["peerId"].get<std::string>());
    // The id is the author's peer id followed directly by the decimal sequence number: number 7
    // gives the peer id text with a 7 at its end.
    EXPECT_EQ(at_ours.message_id,
              at_ours.message.source.to_string() + std::to_string(at_ours.message.sequence_number));

    // Over the 262,144-byte limit: dropped; the stream carries on.
    js.send("pubsize " + kTopic + " 300000");
    // Waits until js reports the large message as published, so that the smaller one is requested
    // after it.
    co_await js.wait_event("published");
    js.send("pubsize " + kTopic + " 200000");
    // The next message to arrive has to be the 200,000-byte one. That shows both that the
    // 300,000-byte message was not delivered and that the stream still works after it.
    auto after = co_await ours.events.next<GossipsubMessage>();
    EXPECT_EQ(after.message.data.size(), 200000u);
    // Read after the later message has arrived, when the oversized frame before it has been dealt
    // with.
    EXPECT_EQ(ours.node->gossipsub_stats().oversized_frames, 1u);
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test(), 60s));
}

TEST_F(GossipInterop, JsRefusesForgedSignaturesAndTakesHandSignedOnes) {
  JsPeer js(io, {"--topic", kTopic});
  // Sends RPCs exactly as the test builds them, which an ordinary node would not do with a bad
  // signature.
  RawPubsubPeer raw(io);
  // A key of its own, different from the sending node's: js must judge a message by its author's
  // signature, not by who passes it on.
  auto author = Keypair::generate();
  auto test = [&]() -> Task<bool> {
    auto listening = co_await js.wait_event("listening");
    raw.node->dial(js_address(listening));
    co_await raw.node->next_event();  // the connection
    auto js_id = *PeerId::parse(listening["peerId"].get<std::string>());
    EXPECT_TRUE(co_await raw.open(js_id));
    pb::RPC rpc;
    auto* sub = rpc.add_subscriptions();
    sub->set_subscribe(true);
    sub->set_topicid(kTopic);
    auto forged = sign_pubsub_message(author, kTopic, as_bytes(std::string("signed")), 1);
    // Changes the data after signing, so the signature still covers "signed" and no longer
    // matches.
    forged.set_data("forged");
    *rpc.add_publish() = forged;
    *rpc.add_publish() = sign_pubsub_message(author, kTopic, as_bytes(std::string("genuine")), 2);
    // Both messages travel in one RPC with the forged one first, so a js node that accepted it
    // would report it before the genuine one.
    co_await raw.send(rpc);
    auto gossip = co_await js.wait_event("gossip");
    EXPECT_EQ(gossip["text"], "genuine");
    EXPECT_EQ(gossip["from"], author.peer_id().to_string());
    // The forged message carries number 1, so this also confirms which of the two was reported.
    EXPECT_EQ(gossip["seqno"], "2");
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test(), 60s));
}

// first - js - second: js passes on what `first` publishes (by its mesh or
// by gossip, as it likes) and `second` gets it exactly once.
TEST_F(GossipInterop, LineThroughJsDeliversOnce) {
  JsPeer js(io, {"--topic", kTopic});
  Ours first(io), second(io);
  auto test = [&]() -> Task<bool> {
    auto listening = co_await js.wait_event("listening");
    co_await join(first, js, listening);
    // Both ends must be joined before publishing. They dial js and not each other, which leaves js
    // as the path between them.
    co_await join(second, js, listening);
    auto id = first.node->publish(kTopic, as_bytes(std::string("through js")));
    EXPECT_TRUE(id);
    auto at_second = co_await second.events.next<GossipsubMessage>();
    EXPECT_EQ(at_second.message_id, *id);
    EXPECT_EQ(at_second.message.source, first.node->local_peer_id());
    // The author stays the first node while the sender is js, which shows the message was relayed
    // and its origin kept.
    EXPECT_EQ(at_second.propagation_source.to_string(), listening["peerId"].get<std::string>());
    // js gossips every second: after a few of its heartbeats, still once.
    co_await detail::sleep_for(3s);
    // The first copy was already taken above, so a count of zero at the second node means no
    // duplicate, and at the first that its own message was not handed back to it.
    second.events.drain();
    first.events.drain();
    EXPECT_EQ(second.events.count<GossipsubMessage>(), 0u);
    EXPECT_EQ(first.events.count<GossipsubMessage>(), 0u);
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test(), 60s));
}

}  // namespace
}  // namespace zurera::platform::libp2p
