// Gossipsub between real nodes on loopback: messages both ways on a shared
// topic, the publish errors, a line of three nodes (forwarding to explicit
// peers, IHAVE/IWANT gossip otherwise) delivering once, and a hand-written
// peer that checks what the router drops and answers (forged signatures,
// GRAFT, IHAVE, IWANT, its own messages coming back).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>

#include "platform/libp2p/detail/deadline.hpp"
#include "platform/libp2p/node.hpp"
#include "platform/libp2p/tests/node_events.hpp"
#include "platform/libp2p/tests/raw_pubsub_peer.hpp"
#include "platform/libp2p/tests/run_task.hpp"

namespace zurera::platform::libp2p {
namespace {

using testing::EventLog;
using testing::RawPubsubPeer;
using testing::run_task;
using namespace std::chrono_literals;

const std::string kTopic = "zurera/catalog/test";

NodeConfig gossip_config() {
  NodeConfig config;
  GossipsubConfig gossipsub;
  gossipsub.heartbeat_initial_delay = 100ms;
  gossipsub.heartbeat_interval = 100ms;
  config.gossipsub = gossipsub;
  return config;
}

struct GossipNode {
  explicit GossipNode(boost::asio::io_context& io)
      : node(Node::create(io.get_executor(), Keypair::generate(), gossip_config())), events(node) {}
  Multiaddr listen() {
    node->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    auto event = node->poll_event();
    return std::get<NewListenAddr>(*event).address.push_p2p(node->local_peer_id());
  }
  PeerId id() const { return node->local_peer_id(); }
  Task<GossipsubMessage> next_message() {
    auto message = co_await events.next<GossipsubMessage>();
    co_return message;
  }
  std::shared_ptr<Node> node;
  EventLog events;
};

// `dialer` dials `listener` and both learn that the other subscribes to the topic.
Task<void> connect_on_topic(GossipNode& dialer, GossipNode& listener, const Multiaddr& address) {
  dialer.node->dial(address);
  std::function<bool(const GossipsubSubscribed&)> from_listener = [&](const GossipsubSubscribed& s) {
    return s.peer == listener.id() && s.topic == kTopic;
  };
  std::function<bool(const GossipsubSubscribed&)> from_dialer = [&](const GossipsubSubscribed& s) {
    return s.peer == dialer.id() && s.topic == kTopic;
  };
  co_await dialer.events.next<GossipsubSubscribed>(from_listener);
  co_await listener.events.next<GossipsubSubscribed>(from_dialer);
}

TEST(Gossipsub, MessagesBothWaysAndThePublishErrors) {
  boost::asio::io_context io;
  GossipNode a(io), b(io);
  auto b_address = b.listen();
  ASSERT_TRUE(a.node->subscribe(kTopic));
  ASSERT_TRUE(b.node->subscribe(kTopic));
  EXPECT_FALSE(a.node->subscribe(kTopic));  // already
  auto test = [&]() -> Task<bool> {
    // Nobody to send to yet.
    auto alone = a.node->publish(kTopic, as_bytes(std::string("early")));
    EXPECT_FALSE(alone);
    if (!alone) {
      EXPECT_EQ(alone.error().kind, PublishErrorKind::kInsufficientPeers);
    }

    co_await connect_on_topic(a, b, b_address);
    auto id = a.node->publish(kTopic, as_bytes(std::string("from a")));
    EXPECT_TRUE(id);
    auto at_b = co_await b.next_message();
    EXPECT_EQ(at_b.propagation_source, a.id());
    EXPECT_EQ(at_b.message.source, a.id());
    EXPECT_EQ(at_b.message.topic, kTopic);
    EXPECT_EQ(as_text(at_b.message.data), "from a");
    EXPECT_EQ(at_b.message_id, *id);
    EXPECT_EQ(at_b.message_id, a.id().to_string() + std::to_string(at_b.message.sequence_number));

    // The largest message that fits in one frame, the other way.
    Bytes big(kMaxTransmitSize - 200, 0x42);
    EXPECT_TRUE(b.node->publish(kTopic, big));
    auto at_a = co_await a.next_message();
    EXPECT_EQ(at_a.message.data, big);

    auto too_big = a.node->publish(kTopic, Bytes(kMaxTransmitSize, 1));
    EXPECT_FALSE(too_big);
    if (!too_big) {
      EXPECT_EQ(too_big.error().kind, PublishErrorKind::kMessageTooLarge);
    }
    auto other_topic = a.node->publish("nobody/listens", as_bytes(std::string("x")));
    EXPECT_FALSE(other_topic);
    if (!other_topic) {
      EXPECT_EQ(other_topic.error().kind, PublishErrorKind::kInsufficientPeers);
    }

    // Unsubscribing is told to the other side.
    EXPECT_TRUE(b.node->unsubscribe(kTopic));
    auto gone = co_await a.events.next<GossipsubUnsubscribed>();
    EXPECT_EQ(gone.peer, b.id());
    auto after = a.node->publish(kTopic, as_bytes(std::string("late")));
    EXPECT_FALSE(after);
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test(), 30s));
}

// a - b - c: b passes on what a publishes to c when c is an explicit peer of
// b; otherwise c learns of it from b's IHAVE and fetches it. Either way c
// gets it once.
TEST(Gossipsub, LineOfThreeDeliversOnceWithAndWithoutExplicitPeers) {
  for (bool explicit_peers : {true, false}) {
    boost::asio::io_context io;
    GossipNode a(io), b(io), c(io);
    auto b_address = b.listen();
    for (auto* n : {&a, &b, &c}) n->node->subscribe(kTopic);
    auto test = [&]() -> Task<bool> {
      co_await connect_on_topic(a, b, b_address);
      co_await connect_on_topic(c, b, b_address);
      if (explicit_peers) {
        b.node->add_explicit_peer(a.id());
        b.node->add_explicit_peer(c.id());
      }
      auto id = a.node->publish(kTopic, as_bytes(std::string("along the line")));
      EXPECT_TRUE(id);
      auto at_c = co_await c.next_message();
      EXPECT_EQ(at_c.message_id, *id);
      EXPECT_EQ(at_c.propagation_source, b.id());
      EXPECT_EQ(at_c.message.source, a.id());
      // A few heartbeats later: still once at c, and never back at a.
      co_await detail::sleep_for(600ms);
      c.events.drain();
      a.events.drain();
      EXPECT_EQ(c.events.count<GossipsubMessage>(), 0u);
      EXPECT_EQ(a.events.count<GossipsubMessage>(), 0u);
      co_return true;
    };
    EXPECT_TRUE(run_task(io, test(), 30s)) << "explicit " << explicit_peers;
  }
}

// The same line made by a task that runs on the nodes' own executor, as a
// swarm node makes its stack: b's heartbeat still runs, so c, not an explicit
// peer of b, learns of a's message from b's IHAVE.
TEST(Gossipsub, NodesMadeOnTheirOwnExecutorGossipAtTheirHeartbeat) {
  boost::asio::io_context io;
  std::optional<GossipNode> a, b, c;
  auto test = [&]() -> Task<bool> {
    a.emplace(io);
    b.emplace(io);
    c.emplace(io);
    auto b_address = b->listen();
    for (auto* n : {&*a, &*b, &*c}) n->node->subscribe(kTopic);
    co_await connect_on_topic(*a, *b, b_address);
    co_await connect_on_topic(*c, *b, b_address);
    auto id = a->node->publish(kTopic, as_bytes(std::string("offered at a heartbeat")));
    EXPECT_TRUE(id);
    auto at_c = co_await c->next_message();
    EXPECT_EQ(at_c.message_id, *id);
    EXPECT_EQ(at_c.propagation_source, b->id());
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test(), 10s));
}

// a - b - c where a publishes without subscribing itself and c subscribes only
// after b got the message: b still offers it to c at a heartbeat and c fetches
// it from b.
TEST(Gossipsub, TheMiddleOffersAMessageOfAnUnsubscribedAuthorToALateSubscriber) {
  boost::asio::io_context io;
  GossipNode a(io), b(io), c(io);
  auto b_address = b.listen();
  b.node->subscribe(kTopic);
  auto test = [&]() -> Task<bool> {
    std::function<bool(const GossipsubSubscribed&)> from_b = [&](const GossipsubSubscribed& s) {
      return s.peer == b.id() && s.topic == kTopic;
    };
    a.node->dial(b_address);
    co_await a.events.next<GossipsubSubscribed>(from_b);
    c.node->dial(b_address);
    co_await c.events.next<GossipsubSubscribed>(from_b);
    auto id = a.node->publish(kTopic, as_bytes(std::string("before c listens")));
    EXPECT_TRUE(id);
    auto at_b = co_await b.next_message();
    EXPECT_EQ(at_b.message_id, *id);

    c.node->subscribe(kTopic);
    auto at_c = co_await c.next_message();
    EXPECT_EQ(at_c.message_id, *id);
    EXPECT_EQ(at_c.propagation_source, b.id());
    EXPECT_EQ(at_c.message.source, a.id());
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test(), 30s));
}

pb::RPC publish_rpc(const pb::Message& message) {
  pb::RPC rpc;
  *rpc.add_publish() = message;
  return rpc;
}

TEST(Gossipsub, DropsForgedMessagesAndAnswersControlMessages) {
  boost::asio::io_context io;
  GossipNode ours(io);
  RawPubsubPeer raw(io);
  auto address = ours.listen();
  ours.node->subscribe(kTopic);
  auto author = Keypair::generate();
  auto test = [&]() -> Task<bool> {
    raw.node->dial(address);
    co_await ours.events.next<ConnectionEstablished>();
    // Our node says hello with its subscriptions.
    std::function<bool(const pb::RPC&)> hello = [](const pb::RPC& r) {
      return r.subscriptions_size() == 1 && r.subscriptions(0).subscribe() &&
             r.subscriptions(0).topicid() == kTopic;
    };
    co_await raw.next(hello);
    EXPECT_TRUE(co_await raw.open(ours.id()));
    pb::RPC subscribe;
    auto* sub = subscribe.add_subscriptions();
    sub->set_subscribe(true);
    sub->set_topicid(kTopic);
    co_await raw.send(subscribe);
    co_await ours.events.next<GossipsubSubscribed>();

    // Forged, unsigned and foreign-key messages are dropped; a good one after them arrives.
    auto forged = sign_pubsub_message(author, kTopic, as_bytes(std::string("real")), 1);
    forged.set_data("fake");
    auto unsigned_message = sign_pubsub_message(author, kTopic, as_bytes(std::string("x")), 2);
    unsigned_message.clear_signature();
    auto other_key = sign_pubsub_message(author, kTopic, as_bytes(std::string("y")), 3);
    other_key.set_key(std::string(as_text(Keypair::generate().public_key_protobuf())));
    for (const auto* bad : {&forged, &unsigned_message, &other_key}) co_await raw.send(publish_rpc(*bad));
    auto good = sign_pubsub_message(author, kTopic, as_bytes(std::string("good")), 4);
    co_await raw.send(publish_rpc(good));
    auto delivered = co_await ours.next_message();
    EXPECT_EQ(as_text(delivered.message.data), "good");
    EXPECT_EQ(ours.node->gossipsub_stats().invalid_messages, 3u);
    // The same message again is a duplicate; our own message coming back is ignored.
    co_await raw.send(publish_rpc(good));
    auto own = sign_pubsub_message(ours.node->identity(), kTopic, as_bytes(std::string("mine")), 5);
    co_await raw.send(publish_rpc(own));

    // GRAFT: refused with a PRUNE carrying the 60-second back-off and no peers.
    pb::RPC graft;
    graft.mutable_control()->add_graft()->set_topicid(kTopic);
    co_await raw.send(graft);
    std::function<bool(const pb::RPC&)> is_prune = [](const pb::RPC& r) {
      return r.control().prune_size() > 0;
    };
    auto prune = co_await raw.next(is_prune);
    EXPECT_EQ(prune.control().prune(0).topicid(), kTopic);
    EXPECT_EQ(prune.control().prune(0).backoff(), 60u);
    EXPECT_EQ(prune.control().prune(0).peers_size(), 0);

    // IHAVE of an unseen and a seen message: IWANT for the unseen one only.
    auto fresh = sign_pubsub_message(author, kTopic, as_bytes(std::string("fresh")), 6);
    std::string fresh_id = pubsub_message_id(author.peer_id(), 6);
    pb::RPC ihave;
    auto* have = ihave.mutable_control()->add_ihave();
    have->set_topicid(kTopic);
    have->add_messageids(fresh_id);
    have->add_messageids(delivered.message_id);
    co_await raw.send(ihave);
    std::function<bool(const pb::RPC&)> is_iwant = [](const pb::RPC& r) {
      return r.control().iwant_size() > 0;
    };
    auto iwant = co_await raw.next(is_iwant);
    EXPECT_EQ(iwant.control().iwant(0).messageids_size(), 1);
    EXPECT_EQ(iwant.control().iwant(0).messageids(0), fresh_id);
    co_await raw.send(ihave);  // told again before it came: not asked for again
    co_await raw.send(publish_rpc(fresh));
    auto fetched = co_await ours.next_message();
    EXPECT_EQ(as_text(fetched.message.data), "fresh");

    // IWANT of a cached message: sent, at most three times.
    pb::RPC want;
    want.mutable_control()->add_iwant()->add_messageids(delivered.message_id);
    std::function<bool(const pb::RPC&)> carries_good = [](const pb::RPC& r) {
      return r.publish_size() == 1 && r.publish(0).data() == "good";
    };
    for (int i = 0; i < 3; ++i) {
      co_await raw.send(want);
      auto sent = co_await raw.next(carries_good);
      EXPECT_TRUE(verify_pubsub_message(sent.publish(0)));
    }
    co_await raw.send(want);
    co_await detail::sleep_for(300ms);
    ours.events.drain();
    EXPECT_EQ(ours.events.count<GossipsubMessage>(), 0u);  // neither the duplicate nor our own
    EXPECT_EQ(ours.node->gossipsub_stats().duplicate_messages, 1u);
    EXPECT_EQ(raw.count(carries_good), 0u);  // no fourth time
    EXPECT_EQ(raw.count(is_iwant), 0u);
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test(), 30s));
}

// A peer of the older protocol gets our subscriptions and messages over
// "/meshsub/1.0.0" and its messages arrive; a peer without gossipsub is noted once.
TEST(Gossipsub, OlderProtocolAndPeersWithoutGossipsub) {
  boost::asio::io_context io;
  GossipNode ours(io);
  RawPubsubPeer older(io, "/meshsub/1.0.0");
  auto plain = Node::create(io.get_executor(), Keypair::generate());
  auto address = ours.listen();
  ours.node->subscribe(kTopic);
  auto author = Keypair::generate();
  auto test = [&]() -> Task<bool> {
    older.node->dial(address);
    std::function<bool(const pb::RPC&)> hello = [](const pb::RPC& r) { return r.subscriptions_size() == 1; };
    co_await older.next(hello);
    EXPECT_TRUE(co_await older.open(ours.id()));
    pb::RPC rpc;
    auto* sub = rpc.add_subscriptions();
    sub->set_subscribe(true);
    sub->set_topicid(kTopic);
    *rpc.add_publish() = sign_pubsub_message(author, kTopic, as_bytes(std::string("old")), 1);
    co_await older.send(rpc);
    auto delivered = co_await ours.next_message();
    EXPECT_EQ(as_text(delivered.message.data), "old");
    EXPECT_TRUE(ours.node->publish(kTopic, as_bytes(std::string("new"))));
    std::function<bool(const pb::RPC&)> carries_new = [](const pb::RPC& r) {
      return r.publish_size() == 1 && r.publish(0).data() == "new";
    };
    co_await older.next(carries_new);

    plain->dial(address);
    auto none = co_await ours.events.next<GossipsubNotSupported>();
    EXPECT_EQ(none.peer, plain->local_peer_id());
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test(), 30s));
}

}  // namespace
}  // namespace zurera::platform::libp2p
