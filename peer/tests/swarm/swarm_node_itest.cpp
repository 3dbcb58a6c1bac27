// Swarm nodes of two cores on 127.0.0.1 with the fake lobby: how they find
// each other (bootnodes, presence), what they record about a connection, the
// identity they keep, the round-trip times they measure and the bootnode
// back-off.
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>

#include "network/connection_views.hpp"
#include "p2p_protocol/gossip_message.hpp"
#include "peer/tests/support/stdout_capture.hpp"
#include "peer/tests/swarm/swarm_fixture.hpp"
#include "platform/libp2p/identity.hpp"
#include "platform/libp2p/pubsub_message.hpp"
#include "swarm/proxy_line.hpp"
#include "swarm/swarm_names.hpp"
#include "tx_db/blocked_peers.hpp"
#include "tx_db/key_records.hpp"

namespace zurera::test {
namespace {

namespace libp2p = platform::libp2p;
namespace asio = boost::asio;

constexpr const char* kToken = "swarm-token-kept-out-of-logs";

using SwarmNodeTest = SwarmCores;

TEST_F(SwarmNodeTest, BootnodeConnectionIsRecordedWithItsDirectionAndMeasuredWhileItLasts) {
  // The lobby's presence list stays empty: only the bootnode brings the cores
  // together (a member listed there would be dialled from either side).
  lobby_->set_override("/api/public/p2p/swarm/peers", FakeLobby::Override::reply(200, R"({"peers":[]})"));
  auto a = make_core("peer-a");
  auto b = make_core("peer-b");
  start_node(a, "s1", kToken);
  // Without "/p2p/" the bootnode is an ordinary peer, not a rendezvous point.
  const std::string a_address = announce_of(a, "s1");
  const std::string a_id = a.view("s1")->local_peer_id;
  const std::string bootnode = a_address.substr(0, a_address.find("/p2p/"));
  auto b_task = start_node(b, "s1", kToken, {bootnode});
  announce_of(b, "s1");
  const std::string b_id = b.view("s1")->local_peer_id;

  ASSERT_TRUE(eventually([&] { return sees(a, "s1", b_id) && sees(b, "s1", a_id); }));
  // The dialling side records an outbound connection, the listening side an inbound one.
  ASSERT_TRUE(eventually([&] { return a.record(swarm_session_key(b_id, "s1")).has_value(); }));
  EXPECT_EQ(a.record(swarm_session_key(b_id, "s1"))->direction, ConnectionDirection::inbound);
  EXPECT_EQ(b.record(swarm_session_key(a_id, "s1"))->direction, ConnectionDirection::outbound);
  EXPECT_EQ(b.record(swarm_session_key(a_id, "s1"))->swarm_id, "s1");
  // Both ends ping each other and keep the round-trip time under the peer's label.
  ASSERT_TRUE(eventually(
      [&] { return a.view("s1")->peer_rtt_ms.contains(b_id) && b.view("s1")->peer_rtt_ms.contains(a_id); }));
  // The time goes with the connection: a peer that is gone has none.
  runtime_.block_on(stop(b_task));
  EXPECT_TRUE(eventually([&] { return !sees(a, "s1", b_id); }));
  EXPECT_TRUE(eventually([&] { return !a.view("s1")->peer_rtt_ms.contains(b_id); }));
}

TEST_F(SwarmNodeTest, PresenceListConnectsTwoCoresAndLogsNoToken) {
  const auto out_file = dir_.path() / "out.txt";
  const auto err_file = dir_.path() / "err.txt";
  {
    StdoutToFile out(out_file);
    StdoutToFile err(err_file, STDERR_FILENO);
    auto a = make_core("peer-a");
    auto b = make_core("peer-b");
    start_node(a, "s1", kToken);
    start_node(b, "s1", kToken);
    announce_of(a, "s1");
    announce_of(b, "s1");
    const std::string a_id = a.view("s1")->local_peer_id;
    const std::string b_id = b.view("s1")->local_peer_id;
    ASSERT_TRUE(eventually([&] { return sees(a, "s1", b_id) && sees(b, "s1", a_id); }));
    // The lobby holds both registrations under the swarm's token, as its wire format wants.
    const auto listed = lobby_->presence(kToken);
    EXPECT_TRUE(listed.contains("peer-a") && listed.contains("peer-b"));
    // Presence learned the peers' client ids: the records are keyed by them.
    ASSERT_TRUE(eventually([&] {
      return b.record(swarm_session_key("peer-a", "s1")).has_value() ||
             a.record(swarm_session_key("peer-b", "s1")).has_value();
    }));
    for (auto& task : tasks_) runtime_.block_on(stop(task));
    tasks_.clear();
  }
  const std::string logged = read_file(out_file) + read_file(err_file);
  EXPECT_NE(logged.find("presence: 1 remote peer(s) to dial"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kToken), std::string::npos) << logged;
}

// A member registers its presence, and dials the members the lobby lists, as
// soon as it knows its announce address: a member started again is back at
// once, not at its first presence tick (an hour here, so none comes).
TEST_F(SwarmNodeTest, AStartedMemberRegistersAndDialsTheListedMembersAtOnce) {
  auto settings = fast_local_settings();
  settings.presence_period = std::chrono::hours(1);
  auto a = make_core("peer-a", settings);
  auto b = make_core("peer-b", settings);
  start_node(a, "s1", kToken);
  ASSERT_TRUE(eventually([&] { return lobby_->presence(kToken).contains("peer-a"); }));
  const std::string a_id = a.view("s1")->local_peer_id;
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start) + " of peer-b");
    auto b_task = start_node(b, "s1", kToken);
    announce_of(b, "s1");
    const std::string b_id = b.view("s1")->local_peer_id;
    // Through its own dial of peer-a's listed address.
    ASSERT_TRUE(eventually([&] { return sees(a, "s1", b_id) && sees(b, "s1", a_id); }));
    ASSERT_TRUE(eventually([&] { return b.record(swarm_session_key("peer-a", "s1")).has_value(); }));
    EXPECT_EQ(b.record(swarm_session_key("peer-a", "s1"))->direction, ConnectionDirection::outbound);
    // One registration and one list read per start, peer-a's and peer-b's.
    EXPECT_EQ(lobby_->requests("/api/p2p/swarm/presence").size(), 1u + start);
    EXPECT_EQ(lobby_->requests("/api/public/p2p/swarm/peers").size(), 1u + start);
    runtime_.block_on(stop(b_task));
    b.links->erase("s1");
    ASSERT_TRUE(eventually([&] { return !sees(a, "s1", b_id); }));
  }
}

TEST_F(SwarmNodeTest, LearnedLoopbackAddressesAreNotDialledWithoutTheTestSetting) {
  auto settings = fast_local_settings();
  settings.allow_local_addresses = false;
  auto a = make_core("peer-a", settings);
  auto b = make_core("peer-b", settings);
  start_node(a, "s1", kToken);
  start_node(b, "s1", kToken);
  announce_of(a, "s1");
  announce_of(b, "s1");
  // Several presence rounds list the other core on 127.0.0.1; nobody dials it.
  ASSERT_TRUE(eventually([&] { return lobby_->requests("/api/public/p2p/swarm/peers").size() >= 8; }));
  EXPECT_TRUE(a.view("s1")->connected_peers.empty());
  EXPECT_TRUE(b.view("s1")->connected_peers.empty());
}

TEST_F(SwarmNodeTest, NodeIdentityIsStableAcrossRestartsAndSharedBySwarms) {
  auto a = make_core("peer-a");
  auto first = start_node(a, "s1", kToken);
  start_node(a, "s2", "another-token");
  announce_of(a, "s1");
  announce_of(a, "s2");
  const std::string id = a.view("s1")->local_peer_id;
  EXPECT_EQ(a.view("s2")->local_peer_id, id);
  runtime_.block_on(stop(first));
  a.links->erase("s1");
  start_node(a, "s1", kToken);
  announce_of(a, "s1");
  EXPECT_EQ(a.view("s1")->local_peer_id, id);

  // A stored key that does not decode stops the node with its reason.
  auto c = make_core("peer-c");
  ASSERT_TRUE(libp2p_key_record_put(c.db, "peer-c", Bytes{1, 2, 3}));
  auto error = std::make_shared<std::string>();
  auto failed = start_node(c, "s1", kToken, {}, error);
  runtime_.block_on(
      [](platform::tasks::TaskHandle task) -> asio::awaitable<void> { co_await task.wait(); }(failed));
  EXPECT_TRUE(error->starts_with("invalid stored libp2p key: ")) << *error;
}

TEST_F(SwarmNodeTest, ModelStartRequestsAreGossipedKeptPendingAndOfferedToOtherPeers) {
  auto a = make_core("peer-a");
  auto b = make_core("peer-b");
  auto a_context = std::make_shared<SwarmNodeContext>(*a.context);
  a_context->offers = std::make_shared<OfferBoard>();
  a.context = a_context;
  auto b_context = std::make_shared<SwarmNodeContext>(*b.context);
  b_context->offers = std::make_shared<OfferBoard>();
  b.context = b_context;
  auto actions = std::make_shared<ModelStartChannel>(runtime_.executor(), kNodeCommandCapacity);
  start_node(a, "s1", kToken, {}, nullptr, actions);
  const std::string a_address = announce_of(a, "s1");
  start_node(b, "s1", kToken, {a_address.substr(0, a_address.find("/p2p/"))});
  ASSERT_TRUE(eventually([&] { return sees(a, "s1", b.view("s1") ? b.view("s1")->local_peer_id : ""); }));

  const auto send = [&](ModelStartAction::Kind kind, std::string req_id,
                        std::optional<std::string> swarm_id) {
    ModelStartAction action;
    action.kind = kind;
    action.req_id = std::move(req_id);
    action.model = "llama";
    action.swarm_id = std::move(swarm_id);
    action.accept = true;
    EXPECT_TRUE(actions->try_send(boost::system::error_code(), std::move(action)));
  };
  // Actions of another swarm, or of none, change nothing.
  send(ModelStartAction::Kind::request, "other", "s2");
  send(ModelStartAction::Kind::respond, "none", std::nullopt);
  // The gossip needs the peer's subscription: the request goes again until it is heard.
  ASSERT_TRUE(eventually([&] {
    send(ModelStartAction::Kind::request, "r1", "s1");
    return !b_context->offers->snapshot().model_offers.empty();
  }));
  // The request heard again and again stays one offer.
  const auto offers = b_context->offers->snapshot().model_offers;
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].req_id, "r1");
  EXPECT_EQ(offers[0].model, "llama");
  EXPECT_EQ(offers[0].requested_by, "peer-a");
  EXPECT_EQ(offers[0].network, NetworkRef::swarm("s1"));
  EXPECT_EQ(offers[0].estimated_vram_mb, 4096u);
  const auto starts = a_context->offers->snapshot().model_starts;
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].req_id, "r1");
  EXPECT_EQ(starts[0].status, "pending");
  EXPECT_EQ(starts[0].network, NetworkRef::swarm("s1"));
}

TEST_F(SwarmNodeTest, ClosingOneOfTwoConnectionsKeepsThePeer) {
  auto a = make_core("peer-a");
  start_node(a, "s1", kToken);
  const auto a_address = *libp2p::Multiaddr::parse(announce_of(a, "s1"));
  const auto a_peer = *a_address.peer_id();
  // Two connections of one peer: two stacks with the same key.
  const auto key = libp2p::Keypair::generate();
  const std::string label = key.peer_id().to_string();
  auto first = bare_node(runtime_.executor(), key);
  auto second = bare_node(runtime_.executor(), key);
  runtime_.block_on([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(first->dial(a_address));
    EXPECT_TRUE(co_await ping_round_trip(first, a_peer));
    EXPECT_TRUE(second->dial(a_address));
    EXPECT_TRUE(co_await ping_round_trip(second, a_peer));
  }());
  ASSERT_TRUE(a.record(swarm_session_key(label, "s1")).has_value());

  runtime_.block_on([&]() -> asio::awaitable<void> {
    first->shutdown();
    EXPECT_TRUE(co_await ping_round_trip(second, a_peer));
    EXPECT_TRUE(co_await ping_round_trip(second, a_peer));
  }());
  EXPECT_TRUE(a.record(swarm_session_key(label, "s1")).has_value());
  EXPECT_TRUE(sees(a, "s1", label));

  runtime_.block_on([&]() -> asio::awaitable<void> {
    second->shutdown();
    co_return;
  }());
  EXPECT_TRUE(eventually(
      [&] { return !a.record(swarm_session_key(label, "s1")).has_value() && !sees(a, "s1", label); }));
}

// Waits for the next gossip message of `node`, at most `bound`.
asio::awaitable<std::optional<GossipMessage>> next_gossip(std::shared_ptr<libp2p::Node> node,
                                                          std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < until) {
    while (auto event = node->poll_event()) {
      if (auto* gossip = std::get_if<libp2p::GossipsubMessage>(&*event)) {
        auto decoded = decode_gossip_message(gossip->message.data);
        if (decoded) co_return std::move(*decoded);
      }
    }
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return std::nullopt;
}

TEST_F(SwarmNodeTest, ModelStartAnswersArePublishedOnTheSwarmsTopic) {
  auto a = make_core("peer-a");
  auto actions = std::make_shared<ModelStartChannel>(runtime_.executor(), kNodeCommandCapacity);
  start_node(a, "s1", kToken, {}, nullptr, actions);
  const auto a_address = *libp2p::Multiaddr::parse(announce_of(a, "s1"));
  auto listener = bare_node(runtime_.executor(), libp2p::Keypair::generate());
  ASSERT_TRUE(listener->subscribe(gossip_modelstart_topic(kToken)));
  const auto respond = [&](std::string req_id, std::optional<std::string> swarm_id, bool accept) {
    ModelStartAction action;
    action.kind = ModelStartAction::Kind::respond;
    action.req_id = std::move(req_id);
    action.swarm_id = std::move(swarm_id);
    action.accept = accept;
    EXPECT_TRUE(actions->try_send(boost::system::error_code(), std::move(action)));
  };
  const auto expected = [](std::string req_id, bool accept) {
    return GossipMessage{GossipMessage::ModelStartRespond{std::move(req_id), accept, "peer-a"}};
  };
  runtime_.block_on([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(listener->dial(a_address));
    // The answer needs the listener's subscription to be known: it goes again until one is heard.
    std::optional<GossipMessage> heard;
    for (int i = 0; i < 100 && !heard; ++i) {
      respond("r1", "s1", true);
      heard = co_await next_gossip(listener, std::chrono::milliseconds(200));
    }
    EXPECT_EQ(heard, expected("r1", true));
    // Answers of another swarm, or of none, are not published; the next one is.
    co_await next_gossip(listener, std::chrono::milliseconds(300));
    respond("other", "s2", true);
    respond("none", std::nullopt, true);
    respond("r2", "s1", false);
    EXPECT_EQ(co_await next_gossip(listener, std::chrono::milliseconds(5000)), expected("r2", false));
    listener->shutdown();
  }());
}

TEST_F(SwarmNodeTest, ConnectionViewsFollowConnectsAndClosesAndClosedPeersAreForgotten) {
  auto a = make_core("peer-a");
  auto peer_state = std::make_shared<PeerState>();
  auto rates = std::make_shared<RequestRateTracker>();
  auto sources = std::make_shared<ConnectionViewSources>(ConnectionViewSources{
      .tx_db = a.db, .connections = a.connections, .request_rates = rates, .peer_state = peer_state});
  auto context = std::make_shared<SwarmNodeContext>(*a.context);
  context->handlers.connections_changed = [sources] { return refresh_connection_views(*sources); };
  context->request_rates = rates;
  a.context = context;
  auto moderation = std::make_shared<PeerModerationChannel>(runtime_.executor(), kNodeCommandCapacity);
  SwarmNodeInputs inputs{.context = a.context,
                         .swarm_id = "s1",
                         .p2p_token = kToken,
                         .bootnodes = {},
                         .proxy_commands = nullptr,
                         .model_starts = nullptr,
                         .moderation = moderation};
  run_node(std::move(inputs));
  const auto a_address = *libp2p::Multiaddr::parse(announce_of(a, "s1"));
  const auto a_peer = *a_address.peer_id();
  const auto connections = [&] {
    return peer_state->with([](PeerStateRecord& peer) { return peer.runtime_views.connections; });
  };
  const auto tracked = [&](const std::string& label) {
    return rates->read([&](const TrackedRequests& state) { return state.peers.contains(label); });
  };
  const auto moderate = [&](PeerModerationAction::Kind kind, std::string peer_id) {
    EXPECT_TRUE(moderation->try_send(
        boost::system::error_code(),
        PeerModerationAction{.kind = kind, .peer_id = std::move(peer_id), .reason = {}}));
  };

  const auto key = libp2p::Keypair::generate();
  const std::string label = key.peer_id().to_string();
  auto client = bare_node(runtime_.executor(), key);
  runtime_.block_on([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(client->dial(a_address));
    EXPECT_TRUE(co_await ping_round_trip(client, a_peer));
  }());
  ASSERT_TRUE(eventually([&] { return connections().size() == 1; }));
  const ConnectionView view = connections().front();
  EXPECT_EQ(view.peer_id, label);
  EXPECT_EQ(view.swarm_id, "s1");
  EXPECT_EQ(view.direction, "inbound");
  EXPECT_TRUE(view.data_channel_open);
  EXPECT_FALSE(view.blocked);
  rates->track_request_start("req-1", label, "llama", 10);

  // A report and a block of an unknown peer leave the connection; a block of the peer closes it, and
  // the peer's views and request figures go.
  moderate(PeerModerationAction::Kind::report, label);
  moderate(PeerModerationAction::Kind::disconnect, "peer-unknown");
  runtime_.block_on(
      [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await ping_round_trip(client, a_peer)); }());
  EXPECT_TRUE(connected_to(client, a_peer));
  EXPECT_TRUE(tracked(label));
  moderate(PeerModerationAction::Kind::disconnect, label);
  EXPECT_TRUE(eventually([&] { return !connected_to(client, a_peer); }));
  EXPECT_TRUE(eventually([&] { return connections().empty() && !tracked(label); }));
  runtime_.block_on([&]() -> asio::awaitable<void> {
    client->shutdown();
    co_return;
  }());
}

// A catalogsync request of `sender` to `peer`, answered (the node has taken it by then).
asio::awaitable<bool> send_catalog(std::shared_ptr<libp2p::Node> sender, libp2p::PeerId peer,
                                   CatalogRecord record) {
  CatalogSync sync;
  static_cast<CatalogRecord&>(sync) = std::move(record);
  const auto id = sender->send_request(peer, encode_proxy_line(StreamMessage{std::move(sync)}));
  for (;;) {
    auto event = co_await sender->next_event();
    if (auto* answer = std::get_if<libp2p::ResponseReceived>(&event); answer && answer->request_id == id) {
      auto message = decode_proxy_line(answer->response);
      co_return message&& std::holds_alternative<Pong>(message->value);
    }
    if (auto* failed = std::get_if<libp2p::OutboundFailure>(&event); failed && failed->request_id == id)
      co_return false;
  }
}

CatalogRecord catalog_of(std::string peer_id, std::string model, std::vector<std::string> addresses = {}) {
  CatalogRecord record;
  record.peer_id = std::move(peer_id);
  record.models = {Json{{"name", std::move(model)}, {"_status", {{"loaded", true}}}}};
  record.accepting_jobs = true;
  record.listen_addrs = std::move(addresses);
  return record;
}

TEST_F(SwarmNodeTest, CataloguesAreKeptOnlyForTheirSenderAndBlocksFollowTheSender) {
  struct Seen {
    std::mutex mutex;
    ModelList models;
  };
  auto seen = std::make_shared<Seen>();
  auto a = make_core("peer-a");
  auto context = std::make_shared<SwarmNodeContext>(*a.context);
  context->catalog.advertised = [] {
    LocalAdvertisement own;
    own.models = {Json{{"name", "own-model"}, {"_status", {{"loaded", true}}}}};
    return own;
  };
  context->catalog.swarm_models = [seen](const std::string&, ModelList models) {
    std::lock_guard lock(seen->mutex);
    seen->models = std::move(models);
  };
  // The consumer's seam: a command is answered with the ranking of the members for its model.
  context->handlers.proxy_command = [](SwarmNode& node, ProxyCommand command) -> asio::awaitable<void> {
    const auto ranked = co_await node.rank_providers(command.model);
    std::string joined;
    for (const auto& peer : ranked) joined += peer + ";";
    co_await command.reply.send(ProxyReplyItem::error(joined));
  };
  a.context = context;
  auto commands = make_proxy_command_channel(runtime_.executor());
  SwarmNodeInputs inputs{.context = a.context,
                         .swarm_id = "s1",
                         .p2p_token = kToken,
                         .bootnodes = {},
                         .proxy_commands = commands,
                         .model_starts = nullptr,
                         .moderation = nullptr};
  run_node(std::move(inputs));
  const auto a_address = *libp2p::Multiaddr::parse(announce_of(a, "s1"));
  const auto a_peer = *a_address.peer_id();
  const auto offered = [&] {
    std::map<std::string, std::vector<std::string>> by_model;
    std::lock_guard lock(seen->mutex);
    for (const auto& entry : seen->models) {
      for (const auto& peer : entry["_peers"]) by_model[entry["name"]].push_back(peer["id"]);
    }
    return by_model;
  };
  const auto ranking = [&](std::string model) {
    ProxyCommand command{.model = std::move(model),
                         .path = "/v1/chat/completions",
                         .peer_id = std::nullopt,
                         .cluster_id = std::nullopt,
                         .swarm_id = SwarmId("s1"),
                         .body = Json::object(),
                         .reply = {}};
    return runtime_.block_on([&]() -> asio::awaitable<std::string> {
      auto pair = make_proxy_reply_channel(co_await asio::this_coro::executor);
      command.reply = std::move(pair.sender);
      co_await commands->async_send(boost::system::error_code(), std::move(command), asio::use_awaitable);
      auto got = co_await pair.receiver.receive(std::chrono::seconds(20));
      co_return got.item.text;
    }());
  };

  auto member = bare_node(runtime_.executor(), libp2p::Keypair::generate());
  auto other = bare_node(runtime_.executor(), libp2p::Keypair::generate());
  const std::string other_address = "/ip4/127.0.0.1/tcp/9/p2p/" + other->local_peer_id().to_string();
  // Addresses of another peer, and the node's own id, are refused; a catalogue without addresses is the
  // sender's; another connected member cannot take that id. (Named before the waits: g++ 12.)
  std::vector<std::pair<std::shared_ptr<libp2p::Node>, CatalogRecord>> sent = {
      {member, catalog_of("claimer", "stolen", {other_address})},
      {member, catalog_of("peer-a", "mine")},
      {member, catalog_of("claimer", "m")},
      {other, catalog_of("claimer", "hijack")}};
  runtime_.block_on([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(member->dial(a_address));
    EXPECT_TRUE(other->dial(a_address));
    for (auto& [sender, record] : sent) EXPECT_TRUE(co_await send_catalog(sender, a_peer, record));
  }());
  EXPECT_EQ(offered(),
            (std::map<std::string, std::vector<std::string>>{{"m", {"claimer"}}, {"own-model", {"peer-a"}}}));
  EXPECT_EQ(ranking("m"), "claimer;");
  EXPECT_EQ(ranking("own-model"), "");

  // Blocked, the sender stays blocked under the next id it announces (which replaces its entry).
  ASSERT_TRUE(runtime_.block_on(tx_db_block_peer(a.db, "claimer", "test", "spam")));
  const CatalogRecord fresh = catalog_of("fresh-id", "m");
  runtime_.block_on(
      [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await send_catalog(member, a_peer, fresh)); }());
  EXPECT_EQ(offered(), (std::map<std::string, std::vector<std::string>>{{"m", {"fresh-id"}},
                                                                        {"own-model", {"peer-a"}}}));
  EXPECT_EQ(ranking("m"), "");

  // A member that leaves takes its models with it.
  // Each node is shut down on its own executor, as every call of a node must be.
  const auto shut_down = [&](std::shared_ptr<libp2p::Node> node) {
    runtime_.block_on([](std::shared_ptr<libp2p::Node> node) -> asio::awaitable<void> {
      node->shutdown();
      co_return;
    }(std::move(node)));
  };
  shut_down(member);
  EXPECT_TRUE(eventually([&] { return !offered().contains("m"); }));
  shut_down(other);
}

// A member's catalogue gossip, signed by `key` under the sequence number `seq`,
// written on its pubsub stream (a member that offers an earlier message late,
// at a heartbeat, writes it so too).
asio::awaitable<bool> gossip_catalog(std::shared_ptr<libp2p::YamuxStream> stream, libp2p::Keypair key,
                                     CatalogRecord record, std::uint64_t seq) {
  GossipMessage::CatalogUpdate update;
  static_cast<CatalogRecord&>(update) = std::move(record);
  GossipMessage message{std::move(update)};
  auto data = serialize_gossip_message(message);
  if (!data) co_return false;
  libp2p::pb::RPC rpc;
  *rpc.add_publish() = libp2p::sign_pubsub_message(key, gossip_catalog_topic(kToken), *data, seq);
  const auto frame = libp2p::frame_rpc(rpc);
  auto written = co_await stream->write(frame);
  co_return written.has_value();
}

// An earlier announcement of a member that comes after its newer one (a
// member offers the messages it holds at its gossip heartbeats, so the
// earlier one may come late) is stale: the newer one stays.
TEST_F(SwarmNodeTest, AnEarlierCatalogueGossipOfAMemberChangesNothing) {
  struct Seen {
    std::mutex mutex;
    std::vector<ModelList> lists;
  };
  auto seen = std::make_shared<Seen>();
  auto a = make_core("peer-a");
  auto context = std::make_shared<SwarmNodeContext>(*a.context);
  context->catalog.swarm_models = [seen](const std::string&, ModelList models) {
    std::lock_guard lock(seen->mutex);
    seen->lists.push_back(std::move(models));
  };
  a.context = context;
  SwarmNodeInputs inputs{.context = a.context,
                         .swarm_id = "s1",
                         .p2p_token = kToken,
                         .bootnodes = {},
                         .proxy_commands = make_proxy_command_channel(runtime_.executor()),
                         .model_starts = nullptr,
                         .moderation = nullptr};
  run_node(std::move(inputs));
  const auto a_address = *libp2p::Multiaddr::parse(announce_of(a, "s1"));
  const auto a_peer = *a_address.peer_id();
  const auto names = [&] {
    std::vector<std::set<std::string>> lists;
    std::lock_guard lock(seen->mutex);
    for (const auto& list : seen->lists) {
      std::set<std::string> names;
      for (const auto& entry : list) names.insert(entry["name"]);
      lists.push_back(std::move(names));
    }
    return lists;
  };
  const auto lists_naming = [&](const std::string& model) {
    const auto lists = names();
    return std::count_if(lists.begin(), lists.end(), [&](const auto& list) { return list.contains(model); });
  };

  const auto key = libp2p::Keypair::generate();
  auto member = bare_node(runtime_.executor(), key);
  CatalogRecord earlier = catalog_of("member", "old-model");
  CatalogRecord newer = catalog_of("member", "new-model");
  CatalogRecord later = catalog_of("member", "new-model");
  later.models.push_back(Json{{"name", "later-model"}, {"_status", {{"loaded", true}}}});
  run_on(member->executor(), [&] { EXPECT_TRUE(member->dial(a_address)); });
  ASSERT_TRUE(eventually([&] { return connected_to(member, a_peer); }));
  std::shared_ptr<libp2p::YamuxStream> stream;
  runtime_.block_on([&]() -> asio::awaitable<void> {
    std::vector<std::string> protocols(1, "/meshsub/1.1.0");
    auto opened = co_await member->open_stream(a_peer, protocols);
    EXPECT_TRUE(opened);
    if (opened) stream = opened->stream;
  }());
  ASSERT_TRUE(stream);
  runtime_.block_on(
      [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await gossip_catalog(stream, key, newer, 1'000)); }());
  ASSERT_TRUE(eventually([&] { return lists_naming("new-model") > 0; }));
  // The earlier one comes late; the next one then tells that it was taken.
  runtime_.block_on([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await gossip_catalog(stream, key, earlier, 999));
    EXPECT_TRUE(co_await gossip_catalog(stream, key, later, 1'001));
  }());
  ASSERT_TRUE(eventually([&] { return lists_naming("later-model") > 0; }));
  for (const auto& list : names()) {
    EXPECT_FALSE(list.contains("old-model"));
  }
  // The stream goes on the member's executor too: dropping it writes its close
  // on the member's session.
  runtime_.block_on([](std::shared_ptr<libp2p::Node> node,
                       std::shared_ptr<libp2p::YamuxStream> stream) -> asio::awaitable<void> {
    stream.reset();
    node->shutdown();
    co_return;
  }(std::move(member), std::move(stream)));
}

// A member that moved is found where the lobby's presence list says it is now:
// the list refreshes the addresses its catalogue entry gave, unless the list
// names another peer for it.
TEST_F(SwarmNodeTest, PresenceRepliesRefreshAMembersAddresses) {
  auto a = make_core("peer-a");
  auto context = std::make_shared<SwarmNodeContext>(*a.context);
  // The consumer's seam: a command is answered with the addresses the node would dial its provider on.
  context->handlers.proxy_command = [](SwarmNode& node, ProxyCommand command) -> asio::awaitable<void> {
    std::string joined;
    for (const auto& entry : node.provider_choice_inputs().entries) {
      if (entry.peer_id != "mover") continue;
      for (const auto& address : entry.listen_addrs) joined += address.substr(0, address.find("/p2p/")) + ";";
    }
    co_await command.reply.send(ProxyReplyItem::error(joined));
  };
  a.context = context;
  auto commands = make_proxy_command_channel(runtime_.executor());
  run_node(SwarmNodeInputs{.context = a.context,
                           .swarm_id = "s1",
                           .p2p_token = kToken,
                           .bootnodes = {},
                           .proxy_commands = commands,
                           .model_starts = nullptr,
                           .moderation = nullptr});
  const auto a_address = *libp2p::Multiaddr::parse(announce_of(a, "s1"));
  const auto addresses_of_mover = [&] {
    return runtime_.block_on([&]() -> asio::awaitable<std::string> {
      auto pair = make_proxy_reply_channel(co_await asio::this_coro::executor);
      ProxyCommand command{.model = "m",
                           .path = "/v1/chat/completions",
                           .peer_id = std::nullopt,
                           .cluster_id = std::nullopt,
                           .swarm_id = SwarmId("s1"),
                           .body = Json::object(),
                           .reply = std::move(pair.sender)};
      co_await commands->async_send(boost::system::error_code(), std::move(command), asio::use_awaitable);
      auto got = co_await pair.receiver.receive(std::chrono::seconds(20));
      co_return got.item.text;
    }());
  };

  auto mover = bare_node(runtime_.executor(), libp2p::Keypair::generate());
  const std::string id = "/p2p/" + mover->local_peer_id().to_string();
  const CatalogRecord record = catalog_of("mover", "m", {"/ip4/127.0.0.1/tcp/7001" + id});
  runtime_.block_on([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(mover->dial(a_address));
    EXPECT_TRUE(co_await send_catalog(mover, *a_address.peer_id(), record));
  }());
  EXPECT_EQ(addresses_of_mover(), "/ip4/127.0.0.1/tcp/7001;");

  const auto other = libp2p::Keypair::generate();
  lobby_->add_presence(kToken, "mover", {"/ip4/127.0.0.1/tcp/7003/p2p/" + other.peer_id().to_string()});
  const auto presence_reads = lobby_->requests("/api/public/p2p/swarm/peers").size();
  ASSERT_TRUE(eventually(
      [&] { return lobby_->requests("/api/public/p2p/swarm/peers").size() >= presence_reads + 2; }));
  EXPECT_EQ(addresses_of_mover(), "/ip4/127.0.0.1/tcp/7001;");

  lobby_->add_presence(kToken, "mover", {"/ip4/127.0.0.1/tcp/7002" + id});
  EXPECT_TRUE(eventually([&] { return addresses_of_mover() == "/ip4/127.0.0.1/tcp/7002;"; }));
  runtime_.block_on([](std::shared_ptr<libp2p::Node> node) -> asio::awaitable<void> {
    node->shutdown();
    co_return;
  }(std::move(mover)));
}

TEST_F(SwarmNodeTest, LogLinesNeverCarryRequestBodies) {
  const auto err_file = dir_.path() / "err.txt";
  const std::string secret = "SECRET-PROMPT-TEXT";
  auto a = make_core("peer-a");
  // The proxy transport's seam: it takes the request and leaves the exchange unanswered.
  auto context = std::make_shared<SwarmNodeContext>(*a.context);
  context->handlers.request = [](SwarmNode&, libp2p::PeerId, StreamMessage,
                                 libp2p::ResponseChannel&) -> asio::awaitable<std::optional<StreamMessage>> {
    co_return std::nullopt;
  };
  a.context = context;
  start_node(a, "s1", kToken);
  const auto a_address = *libp2p::Multiaddr::parse(announce_of(a, "s1"));
  auto client = bare_node(runtime_.executor(), libp2p::Keypair::generate());
  // A line the reader refuses while quoting a member of it, and a whole request.
  const Bytes refused =
      to_bytes(R"({"type":"proxyrequestchunk","req_id":"r","seq":")" + secret + R"(","chunk":"x"})");
  Json body;
  body["prompt"] = secret;
  const Bytes request = encode_proxy_line(
      StreamMessage{ProxyRequest{.req_id = "r2", .path = "/v1/chat/completions", .body = body}});
  {
    StdoutToFile err(err_file, STDERR_FILENO);
    runtime_.block_on([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(client->dial(a_address));
      const auto peer = *a_address.peer_id();
      client->send_request(peer, refused);
      client->send_request(peer, request);
      EXPECT_TRUE(co_await ping_round_trip(client, peer));
      client->shutdown();
    }());
  }
  const std::string logged = read_file(err_file);
  EXPECT_NE(logged.find("undecodable proxy line"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
}

// A bootnode that accepts TCP and hangs up at once: every dial fails.
struct RefusingBootnode {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::atomic<int> accepted{0};
  std::thread thread;
  RefusingBootnode() {
    accept();
    thread = std::thread([this] { io.run(); });
  }
  ~RefusingBootnode() {
    io.stop();
    thread.join();
  }
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      ++accepted;
      socket.close();
      accept();
    });
  }
  std::string address() const {
    return "/ip4/127.0.0.1/tcp/" + std::to_string(acceptor.local_endpoint().port()) + "/p2p/" +
           libp2p::Keypair::generate().peer_id().to_string();
  }
};

TEST_F(SwarmNodeTest, FailedRendezvousPointHoldsTheBootnodeRedial) {
  struct Case {
    std::chrono::seconds backoff;
    bool redialled;
  };
  for (const auto& c : {Case{3600s, false}, Case{0s, true}}) {
    RefusingBootnode bootnode;
    auto settings = fast_local_settings();
    settings.bootnode_backoff = c.backoff;
    auto a = make_core("peer-" + std::to_string(c.backoff.count()), settings);
    const auto before = lobby_->requests("/api/public/p2p/swarm/peers").size();
    auto task = start_node(a, "s1", kToken, {bootnode.address()});
    const auto rounds = [&] { return lobby_->requests("/api/public/p2p/swarm/peers").size() - before; };
    ASSERT_TRUE(eventually([&] { return bootnode.accepted >= 1 && rounds() >= 3; }));
    const int settled = bootnode.accepted;
    // Ten more presence rounds, each of which redials the bootnodes when allowed.
    const auto seen = rounds();
    ASSERT_TRUE(eventually([&] { return rounds() >= seen + 10; }));
    if (c.redialled) {
      EXPECT_GT(bootnode.accepted, settled);
    } else {
      EXPECT_EQ(bootnode.accepted, settled);
    }
    runtime_.block_on(stop(task));
  }
}

}  // namespace
}  // namespace zurera::test
