// Swarm nodes of two cores on 127.0.0.1 with the fake lobby: how they find
// each other (bootnodes, presence), what they record about a connection, the
// identity they keep, the round-trip times they measure and the bootnode
// back-off.
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>

#include "peer/tests/support/stdout_capture.hpp"
#include "peer/tests/swarm/swarm_fixture.hpp"
#include "platform/libp2p/identity.hpp"
#include "swarm/proxy_line.hpp"
#include "swarm/swarm_names.hpp"
#include "tx_db/key_records.hpp"

namespace zurera::test {
namespace {

namespace libp2p = platform::libp2p;
namespace asio = boost::asio;

constexpr const char* kToken = "swarm-token-kept-out-of-logs";

using SwarmNodeTest = SwarmCores;

TEST_F(SwarmNodeTest, BootnodeConnectionIsRecordedWithItsDirectionAndMeasured) {
  auto a = make_core("peer-a");
  auto b = make_core("peer-b");
  start_node(a, "s1", kToken);
  // Without "/p2p/" the bootnode is an ordinary peer, not a rendezvous point.
  const std::string a_address = announce_of(a, "s1");
  const std::string a_id = a.view("s1")->local_peer_id;
  const std::string bootnode = a_address.substr(0, a_address.find("/p2p/"));
  start_node(b, "s1", kToken, {bootnode});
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
  struct Seen {
    std::mutex mutex;
    std::vector<IncomingModelOfferView> offers;
    std::vector<ModelStartRequestView> views;
  };
  auto seen = std::make_shared<Seen>();
  auto a = make_core("peer-a");
  auto b = make_core("peer-b");
  auto a_context = std::make_shared<SwarmNodeContext>(*a.context);
  a_context->handlers.model_start_views = [seen](const std::string&,
                                                 const std::vector<ModelStartRequestView>& views) {
    std::lock_guard lock(seen->mutex);
    seen->views = views;
  };
  a.context = a_context;
  auto b_context = std::make_shared<SwarmNodeContext>(*b.context);
  b_context->handlers.model_offer_views = [seen](const std::string&,
                                                 const std::vector<IncomingModelOfferView>& offers) {
    std::lock_guard lock(seen->mutex);
    seen->offers = offers;
  };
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
    std::lock_guard lock(seen->mutex);
    return !seen->offers.empty();
  }));
  std::lock_guard lock(seen->mutex);
  for (const auto& offer : seen->offers) {
    EXPECT_EQ(offer.req_id, "r1");
    EXPECT_EQ(offer.model, "llama");
    EXPECT_EQ(offer.requested_by, "peer-a");
    EXPECT_EQ(offer.swarm_id, "s1");
    EXPECT_EQ(offer.estimated_vram_mb, 4096u);
  }
  ASSERT_FALSE(seen->views.empty());
  for (const auto& view : seen->views) {
    EXPECT_EQ(view.req_id, "r1");
    EXPECT_EQ(view.status, "pending");
    EXPECT_EQ(view.swarm_id, "s1");
  }
}

// A bare libp2p node of the test, speaking the swarm's protocols.
std::shared_ptr<libp2p::Node> bare_node(asio::any_io_executor executor, const libp2p::Keypair& key) {
  return libp2p::Node::create(std::move(executor), key, swarm_node_config(fast_local_settings()));
}

// Sends a ping line to `peer` and waits for its answer (the peer has handled every earlier event of ours by
// then).
asio::awaitable<bool> ping_round_trip(std::shared_ptr<libp2p::Node> node, libp2p::PeerId peer) {
  const auto id = node->send_request(peer, encode_proxy_line(StreamMessage{Ping{}}));
  for (;;) {
    auto event = co_await node->next_event();
    if (auto* answer = std::get_if<libp2p::ResponseReceived>(&event); answer && answer->request_id == id) {
      co_return true;
    }
    if (auto* failed = std::get_if<libp2p::OutboundFailure>(&event); failed && failed->request_id == id)
      co_return false;
  }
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
