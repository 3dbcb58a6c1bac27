// Two real nodes in one process on loopback TCP: connection set-up both ways,
// identify, request-response with its failure kinds and limits, bulk data
// through one stream, disconnect and shutdown.
#include "platform/libp2p/node.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <optional>
#include <sstream>

#include "platform/core/test_support/captured_log.hpp"
#include "platform/libp2p/detail/deadline.hpp"
#include "platform/libp2p/multistream.hpp"
#include "platform/libp2p/noise_handshake.hpp"
#include "platform/libp2p/tests/node_events.hpp"
#include "platform/libp2p/tests/pattern.hpp"
#include "platform/libp2p/tests/run_task.hpp"

namespace zurera::platform::libp2p {
namespace {

using testing::EventLog;
using testing::pattern;
using testing::run_task;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

const std::string kProxy1 = "/test/proxy/1.0.0";
const std::string kProxy2 = "/test/proxy/2.0.0";

NodeConfig config_with(std::vector<std::string> protocols) {
  NodeConfig config;
  config.protocol_version = "/test/1.0.0";
  config.request_response.protocols = std::move(protocols);
  return config;
}

struct TestNode {
  TestNode(boost::asio::io_context& io, NodeConfig config)
      : node(Node::create(io.get_executor(), Keypair::generate(), std::move(config))), events(node) {}
  // Listens on loopback and gives the address with /p2p/.
  Multiaddr listen() {
    auto id = node->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    EXPECT_TRUE(id);
    auto event = node->poll_event();
    auto address = std::get<NewListenAddr>(*event).address;
    return address.push_p2p(node->local_peer_id());
  }
  std::shared_ptr<Node> node;
  EventLog events;
};

// A dials B; both sides see the connection.
struct Pair {
  Pair(boost::asio::io_context& io, NodeConfig a_config = config_with({kProxy1, kProxy2}),
       NodeConfig b_config = config_with({kProxy1, kProxy2}))
      : a(io, std::move(a_config)), b(io, std::move(b_config)) {
    b_address = b.listen();
  }
  Task<bool> connect() {
    EXPECT_TRUE(a.node->dial(b_address));
    auto out = co_await a.events.next<ConnectionEstablished>();
    auto in = co_await b.events.next<ConnectionEstablished>();
    co_return out.outbound && !in.outbound && out.peer == b.node->local_peer_id() &&
        in.peer == a.node->local_peer_id() && out.num_established == 1;
  }
  TestNode a;
  TestNode b;
  Multiaddr b_address;
};

TEST(Node, ConnectsAndIdentifiesBothWays) {
  boost::asio::io_context io;
  Pair pair(io);
  auto test = [&]() -> Task<bool> {
    EXPECT_TRUE(co_await pair.connect());
    auto about_b = co_await pair.a.events.next<IdentifyReceived>();
    auto about_a = co_await pair.b.events.next<IdentifyReceived>();
    EXPECT_EQ(about_b.peer, pair.b.node->local_peer_id());
    EXPECT_EQ(about_a.peer, pair.a.node->local_peer_id());
    EXPECT_EQ(about_b.info.protocol_version, "/test/1.0.0");
    EXPECT_EQ(about_b.info.agent_version, kDefaultAgentVersion);
    auto& protocols = about_b.info.protocols;
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), kProxy1), protocols.end());
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), "/ipfs/id/1.0.0"), protocols.end());
    // B saw A's connection coming from a loopback port.
    EXPECT_TRUE(about_b.info.observed_addr.has_value());
    EXPECT_TRUE(about_b.info.listen_addrs.empty());
    co_return pair.a.node->is_connected(pair.b.node->local_peer_id()) &&
        pair.b.node->connected_peers() == std::vector<PeerId>{pair.a.node->local_peer_id()};
  };
  EXPECT_TRUE(run_task(io, test()));
}

TEST(Node, IdentifyReportsExternalAddresses) {
  boost::asio::io_context io;
  Pair pair(io);
  auto external = *Multiaddr::parse("/ip4/10.0.0.5/tcp/4001");
  pair.b.node->add_external_address(external);
  auto test = [&]() -> Task<std::vector<Multiaddr>> {
    co_await pair.connect();
    auto about_b = co_await pair.a.events.next<IdentifyReceived>();
    co_return about_b.info.listen_addrs;
  };
  EXPECT_EQ(run_task(io, test()), std::vector<Multiaddr>{external});
}

TEST(Node, RequestAndResponse) {
  boost::asio::io_context io;
  Pair pair(io);
  auto test = [&]() -> Task<std::string> {
    co_await pair.connect();
    auto id = pair.a.node->send_request(pair.b.node->local_peer_id(), to_bytes("{\"type\":\"ping\"}"));
    auto request = co_await pair.b.events.next<InboundRequest>();
    EXPECT_EQ(std::string(as_text(request.request)), "{\"type\":\"ping\"}");
    EXPECT_EQ(request.protocol, kProxy1);  // the first of the offered protocols
    EXPECT_TRUE(request.channel.is_open());
    EXPECT_TRUE(pair.b.node->send_response(std::move(request.channel), to_bytes("{\"type\":\"pong\"}")));
    auto response = co_await pair.a.events.next<ResponseReceived>();
    auto sent = co_await pair.b.events.next<ResponseSent>();
    EXPECT_EQ(response.request_id, id);
    EXPECT_EQ(sent.request_id, request.request_id);
    co_return std::string(as_text(response.response));
  };
  EXPECT_EQ(run_task(io, test()), "{\"type\":\"pong\"}");
}

TEST(Node, SecondProtocolIsUsedWhenTheFirstIsRefused) {
  boost::asio::io_context io;
  Pair pair(io, config_with({kProxy1, kProxy2}), config_with({kProxy2}));
  auto test = [&]() -> Task<std::string> {
    co_await pair.connect();
    pair.a.node->send_request(pair.b.node->local_peer_id(), to_bytes("x"));
    auto request = co_await pair.b.events.next<InboundRequest>();
    pair.b.node->send_response(std::move(request.channel), to_bytes("y"));
    co_await pair.a.events.next<ResponseReceived>();
    co_return request.protocol;
  };
  EXPECT_EQ(run_task(io, test()), kProxy2);
}

// Once the remote's identify has listed the protocols, a request goes out with
// its proposal at once, in the first of ours that the remote listed.
TEST(Node, RequestsToAnIdentifiedPeerAreServedWithoutARoundTrip) {
  struct Case {
    std::vector<std::string> remote;
    std::string chosen;
  };
  for (const Case& c : {Case{{kProxy1, kProxy2}, kProxy1}, Case{{kProxy2}, kProxy2}}) {
    boost::asio::io_context io;
    Pair pair(io, config_with({kProxy1, kProxy2}), config_with(c.remote));
    auto test = [&]() -> Task<std::string> {
      co_await pair.connect();
      auto about_b = co_await pair.a.events.next<IdentifyReceived>();
      EXPECT_NE(std::find(about_b.info.protocols.begin(), about_b.info.protocols.end(), c.chosen),
                about_b.info.protocols.end());
      for (int i = 0; i < 2; ++i) {
        pair.a.node->send_request(pair.b.node->local_peer_id(), to_bytes("ping"));
        auto request = co_await pair.b.events.next<InboundRequest>();
        EXPECT_EQ(request.protocol, c.chosen);
        EXPECT_EQ(std::string(as_text(request.request)), "ping");
        pair.b.node->send_response(std::move(request.channel), to_bytes("pong"));
        auto response = co_await pair.a.events.next<ResponseReceived>();
        EXPECT_EQ(std::string(as_text(response.response)), "pong");
      }
      co_return "done";
    };
    EXPECT_EQ(run_task(io, test()), "done");
  }
}

TEST(Node, OutboundFailureKinds) {
  boost::asio::io_context io;
  NodeConfig fast = config_with({kProxy1});
  fast.request_response.request_timeout = 200ms;
  Pair pair(io, fast, config_with({kProxy1}));
  Pair unsupported(io, config_with({kProxy1}), config_with({kProxy2}));
  auto test = [&]() -> Task<bool> {
    // Nobody at all: no address known.
    auto stranger = Keypair::generate().peer_id();
    auto id = pair.a.node->send_request(stranger, to_bytes("x"));
    auto dial = co_await pair.a.events.next<OutboundFailure>();
    EXPECT_EQ(dial.request_id, id);
    EXPECT_EQ(dial.kind, OutboundFailureKind::kDialFailure);

    // Connected, but the response never comes.
    co_await pair.connect();
    pair.a.node->send_request(pair.b.node->local_peer_id(), to_bytes("x"));
    auto held = co_await pair.b.events.next<InboundRequest>();
    auto timeout = co_await pair.a.events.next<OutboundFailure>();
    EXPECT_EQ(timeout.kind, OutboundFailureKind::kTimeout);

    // The remote speaks none of our protocols.
    co_await unsupported.connect();
    unsupported.a.node->send_request(unsupported.b.node->local_peer_id(), to_bytes("x"));
    auto refused = co_await unsupported.a.events.next<OutboundFailure>();
    EXPECT_EQ(refused.kind, OutboundFailureKind::kUnsupportedProtocols);

    // The remote drops the request without answering.
    pair.a.node->send_request(pair.b.node->local_peer_id(), to_bytes("x"));
    { auto dropped = co_await pair.b.events.next<InboundRequest>(); }
    std::function<bool(const InboundFailure&)> is_omission = [](const InboundFailure& f) {
      return f.kind == InboundFailureKind::kResponseOmission;
    };
    auto omission = co_await pair.b.events.next<InboundFailure>(is_omission);
    auto reset = co_await pair.a.events.next<OutboundFailure>();
    EXPECT_EQ(reset.kind, OutboundFailureKind::kIo) << reset.describe();

    // The connection goes away while a request waits.
    pair.a.node->send_request(pair.b.node->local_peer_id(), to_bytes("x"));
    auto waiting = co_await pair.b.events.next<InboundRequest>();
    pair.b.node->disconnect(pair.a.node->local_peer_id());
    auto closed = co_await pair.a.events.next<OutboundFailure>();
    EXPECT_EQ(closed.kind, OutboundFailureKind::kConnectionClosed) << closed.describe();
    std::function<bool(const InboundFailure&)> is_closed = [&](const InboundFailure& f) {
      return f.request_id == waiting.request_id;
    };
    auto gone = co_await pair.b.events.next<InboundFailure>(is_closed);
    EXPECT_FALSE(waiting.channel.is_open());
    EXPECT_FALSE(pair.b.node->send_response(std::move(waiting.channel), to_bytes("late")));
    EXPECT_EQ(gone.kind, InboundFailureKind::kConnectionClosed);
    co_return omission.kind == InboundFailureKind::kResponseOmission;
  };
  EXPECT_TRUE(run_task(io, test()));
}

// A requester that gives an exchange up resets its stream: the responder
// hears of it through the exchange's channel alone, and the requester gets no
// event for it. A responder that refuses a request resets the exchange on a
// connection that stays. A connection that closes gives nothing up (the
// requester may send the request again on another).
TEST(Node, ExchangesGivenUpOrRefusedEndAtOnceOnBothSides) {
  boost::asio::io_context io;
  Pair pair(io);
  auto until = [](const bool& flag) -> Task<bool> {
    for (int n = 0; n < 100 && !flag; ++n) co_await detail::sleep_for(20ms);
    co_return flag;
  };
  auto test = [&]() -> Task<bool> {
    co_await pair.connect();
    const PeerId b = pair.b.node->local_peer_id();
    const PeerId a = pair.a.node->local_peer_id();

    const auto given_up = pair.a.node->send_request(b, to_bytes("x"));
    auto held = co_await pair.b.events.next<InboundRequest>();
    bool abandoned = false;
    held.channel.on_abandoned([&] { abandoned = true; });
    EXPECT_TRUE(pair.a.node->cancel_request(given_up));
    EXPECT_TRUE(co_await until(abandoned));
    EXPECT_FALSE(held.channel.is_open());
    EXPECT_FALSE(pair.b.node->send_response(std::move(held.channel), to_bytes("late")));

    const auto answered = pair.a.node->send_request(b, to_bytes("y"));
    auto asked = co_await pair.b.events.next<InboundRequest>();
    EXPECT_TRUE(pair.b.node->send_response(std::move(asked.channel), to_bytes("z")));
    auto response = co_await pair.a.events.next<ResponseReceived>();
    EXPECT_EQ(response.request_id, answered) << "nothing came for the exchange given up";
    EXPECT_EQ(pair.a.events.count<OutboundFailure>(), 0u);
    EXPECT_FALSE(pair.a.node->cancel_request(answered)) << "it had ended: its event came";

    const auto refused = pair.a.node->send_request(b, to_bytes("w"));
    auto refusing = co_await pair.b.events.next<InboundRequest>();
    pair.b.node->refuse_request(std::move(refusing.channel));
    auto failure = co_await pair.a.events.next<OutboundFailure>();
    EXPECT_EQ(failure.request_id, refused);
    EXPECT_EQ(failure.kind, OutboundFailureKind::kIo) << failure.describe();
    EXPECT_TRUE(pair.a.node->is_connected(b));
    pair.b.events.drain();
    EXPECT_EQ(pair.b.events.count<InboundFailure>(), 0u)
        << "given up and refused: no failure of the responder";

    pair.a.node->send_request(b, to_bytes("v"));
    auto cut = co_await pair.b.events.next<InboundRequest>();
    bool cut_abandoned = false;
    cut.channel.on_abandoned([&] { cut_abandoned = true; });
    pair.b.node->disconnect(a);
    auto closed = co_await pair.a.events.next<OutboundFailure>();
    EXPECT_EQ(closed.kind, OutboundFailureKind::kConnectionClosed);
    co_await pair.b.events.next<InboundFailure>();
    co_await detail::sleep_for(50ms);
    co_return !cut_abandoned;
  };
  EXPECT_TRUE(run_task(io, test()));
}

TEST(Node, RequestToAKnownAddressDialsFirst) {
  boost::asio::io_context io;
  Pair pair(io);
  pair.a.node->add_peer_address(pair.b.node->local_peer_id(), pair.b_address);
  auto test = [&]() -> Task<bool> {
    pair.a.node->send_request(pair.b.node->local_peer_id(), to_bytes("hi"));
    co_await pair.a.events.next<ConnectionEstablished>();
    auto request = co_await pair.b.events.next<InboundRequest>();
    pair.b.node->send_response(std::move(request.channel), to_bytes("there"));
    auto response = co_await pair.a.events.next<ResponseReceived>();
    co_return as_text(response.response) == "there";
  };
  EXPECT_TRUE(run_task(io, test()));
}

TEST(Node, RequestAfterDisconnectRedialsTheIdentifiedAddress) {
  boost::asio::io_context io;
  Pair pair(io);
  pair.b.node->add_external_address(pair.b_address.without_p2p());
  auto test = [&]() -> Task<bool> {
    co_await pair.connect();
    co_await pair.a.events.next<IdentifyReceived>();
    pair.a.node->disconnect(pair.b.node->local_peer_id());
    co_await pair.a.events.next<ConnectionClosed>();
    pair.a.node->send_request(pair.b.node->local_peer_id(), to_bytes("again"));
    auto again = co_await pair.a.events.next<ConnectionEstablished>();
    EXPECT_TRUE(again.outbound);
    auto request = co_await pair.b.events.next<InboundRequest>();
    pair.b.node->send_response(std::move(request.channel), to_bytes("ok"));
    auto response = co_await pair.a.events.next<ResponseReceived>();
    co_return response.response == to_bytes("ok");
  };
  EXPECT_TRUE(run_task(io, test()));
}

TEST(Node, InboundExchangesOverTheLimitAreRefused) {
  boost::asio::io_context io;
  NodeConfig limited = config_with({kProxy1});
  limited.request_response.max_concurrent_streams = 2;
  Pair pair(io, config_with({kProxy1}), limited);
  auto test = [&]() -> Task<bool> {
    co_await pair.connect();
    for (int i = 0; i < 3; ++i) pair.a.node->send_request(pair.b.node->local_peer_id(), to_bytes("x"));
    auto first = co_await pair.b.events.next<InboundRequest>();
    auto second = co_await pair.b.events.next<InboundRequest>();
    auto refused = co_await pair.a.events.next<OutboundFailure>();
    EXPECT_EQ(refused.request_id, 3u);
    pair.b.node->send_response(std::move(first.channel), to_bytes("1"));
    pair.b.node->send_response(std::move(second.channel), to_bytes("2"));
    co_await pair.a.events.next<ResponseReceived>();
    co_await pair.a.events.next<ResponseReceived>();
    co_return pair.b.events.count<InboundRequest>() == 0;
  };
  EXPECT_TRUE(run_task(io, test()));
}

// What a peer the node has not admitted may make it hold in requests is
// bounded per connection and for all such peers together; a request past a
// bound is refused as it arrives (counted, without an event), and the bytes
// of an answered request are given back. An admitted peer answers to the
// codec's limit alone.
TEST(Node, RequestsOfUnadmittedPeersAreHeldToTheirBudgets) {
  boost::asio::io_context io;
  NodeConfig guarded = config_with({kProxy1});
  guarded.request_response.unadmitted_bytes_per_connection = 1000;
  guarded.request_response.unadmitted_bytes_total = 1500;
  Pair pair(io, config_with({kProxy1}), guarded);
  TestNode other(io, config_with({kProxy1}));
  auto test = [&]() -> Task<bool> {
    co_await pair.connect();
    EXPECT_TRUE(other.node->dial(pair.b_address));
    co_await other.events.next<ConnectionEstablished>();
    co_await pair.b.events.next<ConnectionEstablished>();
    Node& b = *pair.b.node;
    const PeerId b_id = b.local_peer_id();

    // 900 bytes and the line feed fit the connection's budget, held until answered.
    pair.a.node->send_request(b_id, Bytes(900, 'a'));
    auto held = co_await pair.b.events.next<InboundRequest>();
    EXPECT_EQ(b.unadmitted_request_bytes(), 901u);
    // 200 more on that connection would pass its budget.
    const auto past_connection = pair.a.node->send_request(b_id, Bytes(200, 'b'));
    EXPECT_EQ((co_await pair.a.events.next<OutboundFailure>()).request_id, past_connection);
    EXPECT_EQ(b.refused_requests(), 1u);
    // Another peer's 700 would pass the budget of all; 500 fit.
    const auto past_total = other.node->send_request(b_id, Bytes(700, 'c'));
    EXPECT_EQ((co_await other.events.next<OutboundFailure>()).request_id, past_total);
    EXPECT_EQ(b.refused_requests(), 2u);
    other.node->send_request(b_id, Bytes(500, 'c'));
    auto fits = co_await pair.b.events.next<InboundRequest>();
    EXPECT_EQ(fits.request.size(), 500u);
    EXPECT_EQ(b.unadmitted_request_bytes(), 901u + 501u);

    b.send_response(std::move(held.channel), to_bytes("1"));
    b.send_response(std::move(fits.channel), to_bytes("2"));
    co_await pair.a.events.next<ResponseReceived>();
    co_await other.events.next<ResponseReceived>();
    EXPECT_EQ(b.unadmitted_request_bytes(), 0u);

    // Admitted, the peer sends past both budgets.
    b.admit_peer(pair.a.node->local_peer_id());
    pair.a.node->send_request(b_id, Bytes(5000, 'a'));
    auto admitted = co_await pair.b.events.next<InboundRequest>();
    EXPECT_EQ(admitted.request.size(), 5000u);
    EXPECT_EQ(b.unadmitted_request_bytes(), 0u);
    b.send_response(std::move(admitted.channel), to_bytes("3"));
    co_await pair.a.events.next<ResponseReceived>();
    // The admission ends with the peer's last connection.
    b.disconnect(pair.a.node->local_peer_id());
    co_await pair.b.events.next<ConnectionClosed>();
    pair.b.events.drain();
    EXPECT_EQ(pair.b.events.count<InboundFailure>(), 0u) << "refusals raise no event";
    co_return !b.is_admitted(pair.a.node->local_peer_id());
  };
  EXPECT_TRUE(run_task(io, test()));
}

// A line past the codec's limit is what no peer of the protocol sends: from a
// peer the node has not admitted it also closes the connection; an admitted
// peer only has that request refused.
TEST(Node, ALineOverTheLimitFromAStrangerClosesItsConnection) {
  boost::asio::io_context io;
  NodeConfig short_lines = config_with({kProxy1});
  short_lines.request_response.codec = line_codec(100, 100);
  Pair pair(io, config_with({kProxy1}), short_lines);
  auto test = [&]() -> Task<bool> {
    co_await pair.connect();
    const PeerId a_id = pair.a.node->local_peer_id();
    const PeerId b_id = pair.b.node->local_peer_id();
    pair.a.node->send_request(b_id, Bytes(200, 'a'));
    co_await pair.a.events.next<OutboundFailure>();
    auto refused = co_await pair.b.events.next<InboundFailure>();
    EXPECT_EQ(refused.detail, make_error_code(Errc::kInvalidData).message());
    co_await pair.b.events.next<ConnectionClosed>();

    co_await pair.connect();
    pair.b.node->admit_peer(a_id);
    pair.a.node->send_request(b_id, Bytes(200, 'a'));
    co_await pair.a.events.next<OutboundFailure>();
    co_await pair.b.events.next<InboundFailure>();
    pair.a.node->send_request(b_id, to_bytes("short"));
    auto request = co_await pair.b.events.next<InboundRequest>();
    pair.b.node->send_response(std::move(request.channel), to_bytes("ok"));
    co_await pair.a.events.next<ResponseReceived>();
    co_return pair.a.node->is_connected(b_id) && pair.b.events.count<ConnectionClosed>() == 0;
  };
  EXPECT_TRUE(run_task(io, test()));
}

// Connections other peers open are capped in all, in set-up and per remote
// address: one past a cap is closed before any handshake, so its dial fails;
// a place given back takes the next. (Every dialler here is on 127.0.0.1.)
TEST(Node, InboundConnectionsPastACapAreRefused) {
  struct Case {
    const char* name;
    InboundLimits limits;
    std::size_t admitted;
    std::size_t silent;  // bare TCP connections that start no handshake, opened first
  };
  const Case cases[] = {
      {"in all", {.max_connections = 3, .max_pending = 10, .max_per_address = 8}, 3, 0},
      {"per address", {.max_connections = 300, .max_pending = 10, .max_per_address = 2}, 2, 0},
      {"in set-up",
       {.max_connections = 300, .max_pending = 2, .max_per_address = 8, .evict_after = 10min},
       0,
       2},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    NodeConfig guarded = config_with({kProxy1});
    guarded.inbound = c.limits;
    TestNode listener(io, guarded);
    const Multiaddr address = listener.listen();
    std::vector<std::unique_ptr<TestNode>> dialers;
    for (int i = 0; i < 4; ++i) dialers.push_back(std::make_unique<TestNode>(io, config_with({kProxy1})));
    // Whether the dialler's connection came up.
    auto dial = [&](TestNode& dialer) -> Task<bool> {
      EXPECT_TRUE(dialer.node->dial(address));
      for (;;) {
        auto event = co_await dialer.node->next_event();
        if (std::holds_alternative<ConnectionEstablished>(event)) co_return true;
        if (std::holds_alternative<OutgoingConnectionError>(event)) co_return false;
      }
    };
    auto test = [&]() -> Task<bool> {
      std::vector<boost::asio::ip::tcp::socket> silent;
      for (std::size_t i = 0; i < c.silent; ++i) {
        silent.emplace_back(io);
        boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), *address.tcp_port());
        co_await silent.back().async_connect(to, boost::asio::use_awaitable);
      }
      std::size_t up = 0;
      for (std::size_t i = 0; i < dialers.size(); ++i) {
        const bool admitted = co_await dial(*dialers[i]);
        EXPECT_EQ(admitted, i < c.admitted) << c.name << ", dialler " << i;
        up += admitted;
      }
      EXPECT_EQ(up, c.admitted) << c.name;
      EXPECT_EQ(listener.node->refused_inbound(), dialers.size() - c.admitted) << c.name;
      // A place given back (a connection that closes, or silent ones that go)
      // takes the next. The end of a failed set-up shows in no event: the
      // refused dialler tries again until it gets in.
      if (c.silent > 0) {
        silent.clear();
      } else {
        dialers.front()->node->disconnect(listener.node->local_peer_id());
        co_await listener.events.next<ConnectionClosed>();
      }
      for (int attempt = 0; attempt < 50; ++attempt) {
        const bool dialled = co_await dial(*dialers.back());
        if (dialled) co_return true;
      }
      co_return false;
    };
    EXPECT_TRUE(run_task(io, test())) << c.name;
  }
}

// A listener's configuration with these limits of set-up and a whole set-up
// time-out that never comes into it.
NodeConfig listener_config(InboundLimits limits) {
  NodeConfig config = config_with({kProxy1});
  config.upgrade_timeout = 10min;
  config.inbound = limits;
  return config;
}

// What a stranger that stalls its set-up sends: the multistream header,
// "/noise" (together `kStallAgreed` bytes, which the listener echoes) and the
// first Noise message (a 2-byte length and an ephemeral key).
Bytes stall_bytes() {
  Bytes out = encode_multistream_message(kMultistreamProtocol);
  const Bytes noise = encode_multistream_message(kNoiseProtocolId);
  out.insert(out.end(), noise.begin(), noise.end());
  out.push_back(0x00);
  out.push_back(0x20);
  out.insert(out.end(), 32, 0x42);
  return out;
}
const std::size_t kStallAgreed = stall_bytes().size() - 34;

// A stranger that stalls its set-up: from a loopback address of its own, it
// agrees on Noise, sends the first Noise message and then nothing more.
struct Staller {
  explicit Staller(boost::asio::io_context& io) : socket(io) {}

  // Whether the listener took the connection into its set-up (it answered
  // the Noise message) rather than closing it at once.
  Task<bool> stall(const std::string& from, std::uint16_t port, bool send_anything = true) {
    using boost::asio::ip::tcp;
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
    co_await socket.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                                  boost::asio::use_awaitable);
    if (!send_anything) co_return true;
    const Bytes out = stall_bytes();
    auto [written, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(out),
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (written) co_return false;
    std::array<std::uint8_t, 512> in{};
    std::size_t got = 0;
    while (got <= kStallAgreed + 2) {
      auto [ec, read] = co_await socket.async_read_some(boost::asio::buffer(in),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return false;
      got += read;
    }
    co_return true;
  }

  // Breaks the set-up off: ends its side of the connection, and waits until
  // the listener, hearing of that, closes the connection.
  Task<void> break_off() {
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    co_await closed();
  }

  // Until the listener closes the connection.
  Task<void> closed() {
    std::array<std::uint8_t, 512> in{};
    for (;;) {
      auto [ec, read] = co_await socket.async_read_some(boost::asio::buffer(in),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
    }
  }

  boost::asio::ip::tcp::socket socket;
};

// Whether a dial of `address` came up.
Task<bool> dial_comes_up(TestNode& dialer, const Multiaddr& address) {
  EXPECT_TRUE(dialer.node->dial(address));
  for (;;) {
    auto event = co_await dialer.node->next_event();
    if (std::holds_alternative<ConnectionEstablished>(event)) co_return true;
    if (std::holds_alternative<OutgoingConnectionError>(event)) co_return false;
  }
}

// Strangers that stall their set-ups, from a few addresses, hold a few places
// each: a newcomer from another address still connects at once. Places kept
// for addresses that members connected from before take a member that comes
// back when strangers hold every other place. (The newcomer dials from
// 127.0.0.1; 127.0.0.2 and up reach loopback too.)
TEST(Node, StrangersThatStallTheirSetUpsLeaveRoomForOthers) {
  struct Case {
    const char* name;
    InboundLimits limits;
    std::vector<std::string> stallers;  // their addresses, in the order they connect
    std::size_t held;                   // stallers the listener takes into set-up
    bool newcomer_known;                // a member connected from 127.0.0.1 before
  };
  const InboundLimits narrow{.max_pending = 2, .kept_pending = 1, .evict_after = 10min};
  const std::vector<Case> cases = {
      {"ten from two addresses",
       {},
       {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3", "127.0.0.2",
        "127.0.0.3", "127.0.0.2", "127.0.0.3"},
       4,
       false},
      {"strangers fill what they may; a member's address takes a kept place",
       narrow,
       {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    NodeConfig guarded = config_with({kProxy1});
    guarded.inbound = c.limits;
    TestNode listener(io, guarded);
    const Multiaddr address = listener.listen();
    TestNode newcomer(io, config_with({kProxy1}));
    auto test = [&]() -> Task<bool> {
      if (c.newcomer_known) {
        TestNode before(io, config_with({kProxy1}));
        const bool up = co_await dial_comes_up(before, address);
        EXPECT_TRUE(up);
        co_await listener.events.next<ConnectionEstablished>();
        listener.node->admit_peer(before.node->local_peer_id());
        before.node->disconnect(listener.node->local_peer_id());
        co_await listener.events.next<ConnectionClosed>();
      }
      std::vector<std::unique_ptr<Staller>> stallers;
      std::size_t held = 0;
      for (const auto& from : c.stallers) {
        stallers.push_back(std::make_unique<Staller>(io));
        held += co_await stallers.back()->stall(from, *address.tcp_port());
      }
      EXPECT_EQ(held, c.held);
      co_return co_await dial_comes_up(newcomer, address);
    };
    EXPECT_TRUE(run_task(io, test()));
  }
}

// Ten strangers from five addresses, two each (all the per-address limit
// lets them hold), fill every place in set-up and would hold them for as long
// as their steps may last: a newcomer that never completed a handshake either
// still gets in, in the place of the oldest of them.
TEST(Node, StallersFromFiveAddressesGiveWayToANewcomer) {
  boost::asio::io_context io;
  TestNode listener(io, listener_config({.step_timeout = 10min}));
  const Multiaddr address = listener.listen();
  TestNode newcomer(io, config_with({kProxy1}));
  auto test = [&]() -> Task<bool> {
    std::vector<std::unique_ptr<Staller>> stallers;
    std::size_t held = 0;
    for (int i = 0; i < 10; ++i) {
      stallers.push_back(std::make_unique<Staller>(io));
      held += co_await stallers.back()->stall("127.0.0." + std::to_string(2 + i % 5), *address.tcp_port());
    }
    EXPECT_EQ(held, 10u);
    bool up = false;
    for (int attempt = 0; attempt < 100 && !up; ++attempt) {
      up = co_await dial_comes_up(newcomer, address);
      if (!up) co_await detail::sleep_for(50ms);
    }
    if (!up) co_return false;
    co_await stallers.front()->closed();  // the oldest gave way
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test()));
}

// When every place in set-up is taken, only a set-up whose remote has been
// silent for evict_after or longer gives way to a new connection. Giving way
// marks nothing: the address comes back, in another's place if need be (once
// in the upgrade time-out). Only a stall of the address's own making, a
// set-up that ran out its own deadline, makes it take free places only, and
// give them up at once to a newcomer.
TEST(Node, OnlyAStalledSetUpGivesWayAndOnlyItsOwnStallMarksItsAddress) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration evict_after;
    std::chrono::steady_clock::duration step_timeout;
    bool first_runs_out;  // the first staller waits until its step's deadline ends it
    std::vector<std::string> from;
    std::vector<bool> held;
    bool newcomer_up;
  };
  const std::vector<Case> cases = {
      {"set-ups silent for less than evict_after keep their places",
       10min,
       10min,
       false,
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.2"},
       {true, true, false, false},
       false},
      {"the longest silent gives way, and its address comes back in another's place",
       0s,
       10min,
       false,
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.2"},
       {true, true, true, true},
       true},
      {"an address takes another's place once in the upgrade time-out",
       0s,
       10min,
       false,
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.4", "127.0.0.5"},
       {true, true, true, false, true},
       true},
      {"an address whose set-up ran out its deadline takes free places only",
       0s,
       2s,
       true,
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.2", "127.0.0.5"},
       {true, true, true, false, true},
       true},
      {"a set-up from an address that ran out its deadline gives way at once",
       1s,
       1500ms,
       true,
       {"127.0.0.2", "127.0.0.3", "127.0.0.2"},
       {true, true, true},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    TestNode listener(io, listener_config({.max_pending = 2,
                                           .kept_pending = 0,
                                           .step_timeout = c.step_timeout,
                                           .evict_after = c.evict_after}));
    const Multiaddr address = listener.listen();
    TestNode newcomer(io, config_with({kProxy1}));
    auto test = [&]() -> Task<bool> {
      std::vector<std::unique_ptr<Staller>> stallers;
      std::vector<bool> held;
      for (const auto& from : c.from) {
        stallers.push_back(std::make_unique<Staller>(io));
        const bool taken = co_await stallers.back()->stall(from, *address.tcp_port());
        held.push_back(taken);
        if (c.first_runs_out && stallers.size() == 1) {
          co_await stallers.front()->closed();
          // The node ends the set-up as it resets it; the staller may see the reset first.
          co_await detail::sleep_for(100ms);
        }
      }
      EXPECT_EQ(held, c.held);
      co_return co_await dial_comes_up(newcomer, address);
    };
    EXPECT_EQ(run_task(io, test()), c.newcomer_up);
  }
}

// A stranger that opens set-ups and breaks each off well within evict_after,
// with its first messages or without a byte, never stalls long enough to give
// way. Once set-ups from its address have ended without a connection again
// and again (break_offs_to_mark of them since a member last connected from it),
// its set-ups give way to a newcomer from an address not so marked at once,
// as a staller's do; the operator reads why, in one line for both. Two such
// ends mark nothing (an honest dialer may break off a dial it raced).
TEST(Node, AnAddressWhoseSetUpsKeepEndingWithoutAConnectionGivesWay) {
  struct Case {
    const char* name;
    int broken_off;      // set-ups from 127.0.0.2 broken off before it holds both places
    bool send_anything;  // those send the first messages of their handshakes
    bool newcomers_up;   // a staller from 127.0.0.3, then a newcomer from 127.0.0.1, are taken in
  };
  const Case cases[] = {
      {"two broken off mark nothing", 2, true, false},
      {"three broken off after their first messages", 3, true, true},
      {"three broken off without a byte", 3, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedLog log;
    boost::asio::io_context io;
    TestNode listener(
        io,
        listener_config({.max_pending = 2, .kept_pending = 0, .step_timeout = 10min, .evict_after = 10min}));
    const Multiaddr address = listener.listen();
    const std::uint16_t port = *address.tcp_port();
    TestNode newcomer(io, config_with({kProxy1}));
    auto test = [&]() -> Task<std::vector<bool>> {
      for (int i = 0; i < c.broken_off; ++i) {
        Staller breaker(io);
        (void)co_await breaker.stall("127.0.0.2", port, c.send_anything);
        co_await breaker.break_off();
      }
      std::vector<std::unique_ptr<Staller>> stallers;
      std::vector<bool> taken;
      for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
        stallers.push_back(std::make_unique<Staller>(io));
        taken.push_back(co_await stallers.back()->stall(from, port));
      }
      taken.push_back(co_await dial_comes_up(newcomer, address));
      co_return taken;
    };
    const std::vector<bool> expected = {true, true, c.newcomers_up, c.newcomers_up};
    EXPECT_EQ(run_task(io, test()), expected);
    EXPECT_EQ(log.lines_with("ended without a connection"), c.newcomers_up ? 1u : 0u);
  }
}

// A peer that completes its handshake with the listener from `from` (a
// loopback address of its own) under an identity never seen before, and then
// closes its connection. When `member`, the listener admits it first, as the
// application does a peer that proved itself.
Task<bool> handshake_from(boost::asio::io_context& io, TestNode& listener, const std::string& from,
                          std::uint16_t port, bool member) {
  using boost::asio::ip::tcp;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
  co_await socket.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                                boost::asio::use_awaitable);
  const Keypair identity = Keypair::generate();
  const crypto::X25519KeyPair noise = crypto::x25519_generate();
  const PeerId peer = identity.peer_id();
  const YamuxConfig yamux;
  auto stream = std::make_unique<TcpStream>(std::move(socket));
  auto upgraded =
      co_await upgrade_outbound(std::move(stream), identity, noise, listener.node->local_peer_id(), yamux);
  if (!upgraded) co_return false;
  const std::function<bool(const ConnectionEstablished&)> established = [&](const auto& e) {
    return e.peer == peer;
  };
  co_await listener.events.next<ConnectionEstablished>(established);
  if (member) listener.node->admit_peer(peer);
  upgraded->session->close();
  upgraded->session->start(nullptr, nullptr);
  const std::function<bool(const ConnectionClosed&)> closed = [&](const auto& e) { return e.peer == peer; };
  co_await listener.events.next<ConnectionClosed>(closed);
  co_return true;
}

// Any identity completes a handshake: one alone says nothing of the remote.
// A set-up gives way by what it does (a silence, or its address's stalls and
// break-offs) whatever its address did before; only an address a member
// connected from (one the application admitted) takes the places kept beyond
// the shared ones, and only a member's connection lifts its address's marks.
// The kept place stays a member's while strangers that completed a handshake
// hold the shared ones; a member's stalled set-up in a shared place gives way
// to a stranger as any other does. The operator reads which gave way and why.
TEST(Node, ASetUpGivesWayByWhatItDoesWhateverItsAddressDidBefore) {
  struct Step {
    enum Kind { kStranger, kMember, kBreakOff, kStall } kind;
    const char* from;
    bool taken = true;  // of a stall: whether the listener takes it into its set-up
  };
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration evict_after;
    std::vector<Step> steps;
    const char* logged = nullptr;  // what the line of the set-up that gave way says, if one did
  };
  const std::vector<Case> cases = {
      {"the silent set-ups of strangers that completed a handshake give way",
       0s,
       {{Step::kStranger, "127.0.0.2"},
        {Step::kStranger, "127.0.0.3"},
        {Step::kStall, "127.0.0.2"},
        {Step::kStall, "127.0.0.3"},
        {Step::kStall, "127.0.0.4"}},
       "from /ip4/127.0.0.2 gave its place to a newcomer from /ip4/127.0.0.4"},
      {"a stranger's handshake lifts no mark",
       10min,
       {{Step::kBreakOff, "127.0.0.2"},
        {Step::kBreakOff, "127.0.0.2"},
        {Step::kStranger, "127.0.0.2"},
        {Step::kBreakOff, "127.0.0.2"},
        {Step::kStall, "127.0.0.2"},
        {Step::kStall, "127.0.0.2"},
        {Step::kStall, "127.0.0.3"}},
       "3 set-ups from that address ended without a connection in less than 600000 ms each since a member "
       "last "
       "connected from it"},
      {"a member's connection lifts them",
       10min,
       {{Step::kBreakOff, "127.0.0.2"},
        {Step::kBreakOff, "127.0.0.2"},
        {Step::kBreakOff, "127.0.0.2"},
        {Step::kMember, "127.0.0.2"},
        {Step::kStall, "127.0.0.2"},
        {Step::kStall, "127.0.0.2"},
        {Step::kStall, "127.0.0.3", false}}},
      {"the kept place is a member's, not a stranger's that completed a handshake",
       10min,
       {{Step::kMember, "127.0.0.4"},
        {Step::kStranger, "127.0.0.2"},
        {Step::kStranger, "127.0.0.3"},
        {Step::kStall, "127.0.0.2"},
        {Step::kStall, "127.0.0.3"},
        {Step::kStall, "127.0.0.2", false},
        {Step::kStall, "127.0.0.4"}}},
      {"a member's silent set-ups give way in the shared places",
       0s,
       {{Step::kMember, "127.0.0.2"},
        {Step::kMember, "127.0.0.4"},
        {Step::kStall, "127.0.0.2"},
        {Step::kStall, "127.0.0.2"},
        {Step::kStall, "127.0.0.4"},
        {Step::kStall, "127.0.0.3"}},
       "from /ip4/127.0.0.2 (an address a member connected from) gave its place to a newcomer from "
       "/ip4/127.0.0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedLog log;
    boost::asio::io_context io;
    TestNode listener(
        io, listener_config(
                {.max_pending = 2, .kept_pending = 1, .step_timeout = 10min, .evict_after = c.evict_after}));
    const Multiaddr address = listener.listen();
    const std::uint16_t port = *address.tcp_port();
    auto test = [&]() -> Task<std::vector<bool>> {
      std::vector<std::unique_ptr<Staller>> stallers;
      std::vector<bool> taken;
      for (const Step& step : c.steps) {
        if (step.kind == Step::kStranger || step.kind == Step::kMember) {
          const bool up = co_await handshake_from(io, listener, step.from, port, step.kind == Step::kMember);
          EXPECT_TRUE(up) << step.from;
        } else if (step.kind == Step::kBreakOff) {
          Staller breaker(io);
          (void)co_await breaker.stall(step.from, port);
          co_await breaker.break_off();
        } else {
          stallers.push_back(std::make_unique<Staller>(io));
          taken.push_back(co_await stallers.back()->stall(step.from, port));
        }
      }
      co_return taken;
    };
    std::vector<bool> expected;
    for (const Step& step : c.steps)
      if (step.kind == Step::kStall) expected.push_back(step.taken);
    EXPECT_EQ(run_task(io, test()), expected);
    EXPECT_EQ(log.lines_with("gave its place"), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(log.lines_with(c.logged), 1u);
    }
  }
}

// Strangers that dribble their set-ups: each, from an address of its own,
// writes the stall_bytes() a byte every `every` (never silent that long, and
// no whole message for many times that), and dials again 10 ms after the
// listener closes its connection, for as long as it runs.
class Dribblers {
 public:
  Dribblers(boost::asio::io_context& io, std::uint16_t port, std::chrono::milliseconds every)
      : io_(io), port_(port), every_(every) {}

  // Four of them, from 127.0.5.1 to 127.0.5.4, until cancelled.
  Task<void> run() {
    co_await ((dribble("127.0.5.1") && dribble("127.0.5.2")) &&
              (dribble("127.0.5.3") && dribble("127.0.5.4")));
  }
  // Connections of theirs open for `every` or longer (taken into a set-up).
  std::size_t holding() const {
    const auto now = std::chrono::steady_clock::now();
    return static_cast<std::size_t>(std::count_if(
        opened_.begin(), opened_.end(), [&](const auto& entry) { return now - entry.second >= every_; }));
  }

 private:
  using tcp = boost::asio::ip::tcp;

  Task<void> dribble(std::string from) {
    for (;;) {
      tcp::socket socket(io_);
      socket.open(tcp::v4());
      socket.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
      auto [refused] = co_await socket.async_connect(
          tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), kUseTuple);
      if (!refused) {
        opened_[from] = std::chrono::steady_clock::now();
        co_await (write_slowly(socket) || until_closed(socket));
        opened_.erase(from);
      }
      co_await detail::sleep_for(10ms);
    }
  }
  Task<void> write_slowly(tcp::socket& socket) {
    const Bytes out = stall_bytes();
    for (const std::uint8_t& byte : out) {
      auto [failed, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(&byte, 1), kUseTuple);
      if (failed) co_return;
      co_await detail::sleep_for(every_);
    }
    co_await detail::sleep_for(10min);
  }
  static Task<void> until_closed(tcp::socket& socket) {
    std::array<std::uint8_t, 512> in{};
    for (;;) {
      auto [ec, read] = co_await socket.async_read_some(boost::asio::buffer(in), kUseTuple);
      if (ec) co_return;
    }
  }

  static constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::asio::io_context& io_;
  std::uint16_t port_;
  std::chrono::milliseconds every_;
  std::map<std::string, std::chrono::steady_clock::time_point> opened_;
};

// A slow link to a listener's port: a connection to it goes on from `from`,
// every piece passed on `delay` after it came, each way; one connection at a
// time, until cancelled.
class SlowLink {
 public:
  SlowLink(boost::asio::io_context& io, std::uint16_t to, std::string from, std::chrono::milliseconds delay)
      : acceptor_(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        to_(to),
        from_(std::move(from)),
        delay_(delay) {}

  // The address to dial for the listener `through`.
  Multiaddr address(const Multiaddr& through) const {
    return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(acceptor_.local_endpoint().port()) +
                             "/p2p/" + through.peer_id()->to_string());
  }
  Task<void> run() {
    for (;;) {
      tcp::socket near(acceptor_.get_executor());
      auto [not_accepted] = co_await acceptor_.async_accept(near, kUseTuple);
      if (not_accepted) co_return;
      tcp::socket far(acceptor_.get_executor());
      far.open(tcp::v4());
      far.bind(tcp::endpoint(boost::asio::ip::make_address(from_), 0));
      auto [not_connected] = co_await far.async_connect(
          tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), to_), kUseTuple);
      if (not_connected) continue;
      co_await (pass(near, far) || pass(far, near));
    }
  }

 private:
  using tcp = boost::asio::ip::tcp;

  Task<void> pass(tcp::socket& from, tcp::socket& to) {
    std::array<std::uint8_t, 4096> piece{};
    for (;;) {
      auto [read_error, n] = co_await from.async_read_some(boost::asio::buffer(piece), kUseTuple);
      if (read_error) co_return;
      co_await detail::sleep_for(delay_);
      auto [write_error, written] =
          co_await boost::asio::async_write(to, boost::asio::buffer(piece.data(), n), kUseTuple);
      if (write_error) co_return;
    }
  }

  static constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  tcp::acceptor acceptor_;
  std::uint16_t to_;
  std::string from_;
  std::chrono::milliseconds delay_;
};

// Strangers that write their set-ups a byte at a time, never silent for
// evict_after but completing no message, hold every place in set-up and keep
// coming back: a newcomer still gets a place in one of theirs, and keeps it
// through its handshake while they go on trying to take places back, also on
// a slow link, where its handshake lasts longer than evict_after but each of
// its messages comes within a round trip. A set-up keeps its place by whole
// messages of its handshake, not by bytes.
TEST(Node, StrangersThatDribbleTheirSetUpsGiveWayToANewcomerFastOrSlow) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> link_delay;  // each way; none: a direct dial
  };
  const Case cases[] = {{"a newcomer on loopback", std::nullopt}, {"a newcomer on a slow link", 200ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    TestNode listener(
        io, listener_config({.max_pending = 2, .kept_pending = 0, .step_timeout = 10min, .evict_after = 1s}));
    const Multiaddr address = listener.listen();
    TestNode newcomer(io, config_with({kProxy1}));
    Dribblers dribblers(io, *address.tcp_port(), 300ms);
    SlowLink link(io, *address.tcp_port(), "127.0.0.9", c.link_delay.value_or(0ms));
    const Multiaddr dialled = c.link_delay ? link.address(address) : address;
    auto join = [&]() -> Task<bool> {
      while (dribblers.holding() < 2) co_await detail::sleep_for(50ms);
      for (int attempt = 0; attempt < 60; ++attempt) {
        const bool up = co_await dial_comes_up(newcomer, dialled);
        if (up) co_return true;
        co_await detail::sleep_for(100ms);
      }
      co_return false;
    };
    auto test = [&]() -> Task<bool> {
      auto joined = co_await (join() || dribblers.run() || link.run());
      co_return joined.index() == 0 && std::get<0>(joined);
    };
    EXPECT_TRUE(run_task(io, test()));
  }
}

// Thirty strangers from as many addresses, each taking the place of the one
// before, then gone without a connection: the operator sees that set-ups gave
// way and that addresses stalled, in a line each, not a line for each.
TEST(Node, SetUpsThatGiveWayAndAddressesThatStallAreLoggedSparsely) {
  test::CapturedLog log;
  boost::asio::io_context io;
  TestNode listener(
      io, listener_config({.max_pending = 2, .kept_pending = 0, .step_timeout = 10min, .evict_after = 0s}));
  const Multiaddr address = listener.listen();
  auto test = [&]() -> Task<std::size_t> {
    std::vector<std::unique_ptr<Staller>> stallers;
    std::size_t held = 0;
    for (int i = 0; i < 30; ++i) {
      stallers.push_back(std::make_unique<Staller>(io));
      held += co_await stallers.back()->stall("127.0.3." + std::to_string(i + 1), *address.tcp_port());
    }
    stallers.clear();
    // The two left end as their remotes go; the node notices on its next turns.
    co_await detail::sleep_for(100ms);
    co_return held;
  };
  EXPECT_EQ(run_task(io, test()), 30u);
  EXPECT_EQ(log.lines_with("gave its place to a newcomer"), 1u);
  EXPECT_EQ(log.lines_with("came to nothing"), 1u);
}

// A set-up that stops at any step gives its place back at that step's
// deadline, long before the whole set-up's time-out.
TEST(Node, ASetUpThatStallsGivesItsPlaceBackAtItsStepsDeadline) {
  for (const bool send_anything : {false, true}) {
    SCOPED_TRACE(send_anything ? "stalled in the Noise handshake" : "stalled before its first byte");
    boost::asio::io_context io;
    TestNode listener(io, listener_config({.max_pending = 1, .kept_pending = 0, .step_timeout = 200ms}));
    const Multiaddr address = listener.listen();
    TestNode newcomer(io, config_with({kProxy1}));
    auto test = [&]() -> Task<bool> {
      Staller staller(io);
      const bool held = co_await staller.stall("127.0.0.2", *address.tcp_port(), send_anything);
      EXPECT_TRUE(held);
      co_await staller.closed();
      // The place comes back as the set-up ends, which the staller may see first.
      for (int attempt = 0; attempt < 50; ++attempt) {
        const bool up = co_await dial_comes_up(newcomer, address);
        if (up) co_return true;
      }
      co_return false;
    };
    EXPECT_TRUE(run_task(io, test()));
  }
}

// Each side keeps at most half of a connection's exchanges in flight; its
// further requests wait, in order, for a place instead of being opened and
// refused. Both sides here send more at once than the connection admits.
TEST(Node, RequestsBeyondTheShareOfAConnectionWaitTheirTurn) {
  boost::asio::io_context io;
  NodeConfig narrow = config_with({kProxy1});
  narrow.request_response.max_concurrent_streams = 2;  // one outbound exchange per side
  Pair pair(io, narrow, narrow);
  auto test = [&]() -> Task<std::string> {
    co_await pair.connect();
    const PeerId a_id = pair.a.node->local_peer_id();
    const PeerId b_id = pair.b.node->local_peer_id();
    for (int i = 0; i < 4; ++i) pair.a.node->send_request(b_id, to_bytes("a" + std::to_string(i)));
    for (int i = 0; i < 2; ++i) pair.b.node->send_request(a_id, to_bytes("b" + std::to_string(i)));
    std::string seen;
    for (int i = 0; i < 4; ++i) {
      auto request = co_await pair.b.events.next<InboundRequest>();
      seen += std::string(as_text(request.request)) + " ";
      pair.b.node->send_response(std::move(request.channel), to_bytes("ok"));
      if (i >= 2) continue;
      auto back = co_await pair.a.events.next<InboundRequest>();
      seen += std::string(as_text(back.request)) + " ";
      pair.a.node->send_response(std::move(back.channel), to_bytes("ok"));
    }
    for (int i = 0; i < 4; ++i) co_await pair.a.events.next<ResponseReceived>();
    for (int i = 0; i < 2; ++i) co_await pair.b.events.next<ResponseReceived>();
    pair.a.events.drain();
    pair.b.events.drain();
    EXPECT_EQ(pair.a.events.count<OutboundFailure>() + pair.b.events.count<OutboundFailure>(), 0u);
    EXPECT_EQ(pair.a.events.count<InboundFailure>() + pair.b.events.count<InboundFailure>(), 0u);
    co_return seen;
  };
  EXPECT_EQ(run_task(io, test()), "a0 b0 a1 b1 a2 a3 ");
}

// A request waiting for a place ends with its connection, or with its time-out.
TEST(Node, WaitingRequestsEndWithTheirConnectionOrTheirTimeOut) {
  boost::asio::io_context io;
  NodeConfig narrow = config_with({kProxy1});
  narrow.request_response.max_concurrent_streams = 2;
  NodeConfig hasty = narrow;
  hasty.request_response.request_timeout = 300ms;
  Pair closing(io, narrow, narrow);
  Pair slow(io, hasty, narrow);
  auto test = [&]() -> Task<bool> {
    co_await closing.connect();
    co_await slow.connect();
    std::vector<OutboundFailure> failures;
    const std::array<Pair*, 2> pairs{&closing, &slow};
    for (Pair* pair : pairs) {
      for (int i = 0; i < 2; ++i) pair->a.node->send_request(pair->b.node->local_peer_id(), to_bytes("x"));
      auto held = co_await pair->b.events.next<InboundRequest>();  // never answered
      if (pair == &closing) pair->b.node->disconnect(pair->a.node->local_peer_id());
      for (int i = 0; i < 2; ++i) {
        auto failure = co_await pair->a.events.next<OutboundFailure>();
        failures.push_back(std::move(failure));
      }
    }
    std::string kinds;
    for (const auto& failure : failures) kinds += failure.describe() + "; ";
    EXPECT_EQ(failures[0].kind, OutboundFailureKind::kConnectionClosed) << kinds;
    EXPECT_EQ(failures[1].kind, OutboundFailureKind::kConnectionClosed) << kinds;
    EXPECT_EQ(failures[2].kind, OutboundFailureKind::kTimeout) << kinds;
    EXPECT_EQ(failures[3].kind, OutboundFailureKind::kTimeout) << kinds;
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test()));
}

// A time-out that falls while the request's stream is still being negotiated
// ends the request, though the peer would read it and never answer.
TEST(Node, ARequestWhoseTimeRunsOutWhileItsStreamOpensTimesOut) {
  boost::asio::io_context io;
  NodeConfig instant = config_with({kProxy1});
  instant.request_response.request_timeout = 1us;
  Pair pair(io, instant, config_with({kProxy1}));
  auto test = [&]() -> Task<bool> {
    co_await pair.connect();
    pair.a.node->send_request(pair.b.node->local_peer_id(), to_bytes("x"));
    auto failure = co_await pair.a.events.next<OutboundFailure>();
    EXPECT_EQ(failure.kind, OutboundFailureKind::kTimeout) << failure.describe();
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test(), 5s));
}

TEST(Node, DialingTheWrongPeerIdFails) {
  boost::asio::io_context io;
  Pair pair(io);
  auto address = pair.b_address.without_p2p().push_p2p(Keypair::generate().peer_id());
  auto test = [&]() -> Task<bool> {
    auto id = pair.a.node->dial(address);
    auto error = co_await pair.a.events.next<OutgoingConnectionError>();
    co_return error.connection == *id&& error.peer == address.peer_id() &&
        !pair.a.node->is_connected(pair.b.node->local_peer_id());
  };
  EXPECT_TRUE(run_task(io, test()));
  EXPECT_FALSE(pair.a.node->dial(pair.b_address.without_p2p().push_p2p(pair.a.node->local_peer_id())));
}

TEST(Node, BulkDataBothWaysThroughOneStream) {
  boost::asio::io_context io;
  Pair pair(io);
  const std::string kBulk = "/test/bulk/1.0.0";
  Bytes data = pattern(8 << 20);
  // B echoes everything back and closes.
  pair.b.node->set_stream_handler(kBulk, [&](ProtocolStream s) {
    boost::asio::co_spawn(
        io,
        [stream = s.stream]() -> Task<void> {
          std::vector<std::uint8_t> buffer(100000);
          for (;;) {
            auto n = co_await stream->read_some(buffer);
            if (!n) break;
            co_await stream->write(BytesView(buffer).first(*n));
          }
          co_await stream->close_write();
        },
        boost::asio::detached);
  });
  auto test = [&]() -> Task<bool> {
    co_await pair.connect();
    std::vector<std::string> protocols(1, kBulk);
    auto opened = co_await pair.a.node->open_stream(pair.b.node->local_peer_id(), protocols);
    EXPECT_TRUE(opened);
    auto stream = opened->stream;
    boost::asio::co_spawn(
        io,
        [stream, &data]() -> Task<void> {
          co_await stream->write(data);
          co_await stream->close_write();
        },
        boost::asio::detached);
    Bytes back;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      auto n = co_await stream->read_some(buffer);
      if (!n) break;
      back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return back == data;
  };
  EXPECT_TRUE(run_task(io, test()));
}

TEST(Node, DisconnectAndShutdownLeaveNothingBehind) {
  boost::asio::io_context io;
  std::weak_ptr<Node> a_weak;
  std::weak_ptr<Node> b_weak;
  {
    Pair pair(io);
    a_weak = pair.a.node;
    b_weak = pair.b.node;
    auto test = [&]() -> Task<bool> {
      co_await pair.connect();
      pair.a.node->disconnect(pair.b.node->local_peer_id());
      auto a_closed = co_await pair.a.events.next<ConnectionClosed>();
      auto b_closed = co_await pair.b.events.next<ConnectionClosed>();
      co_return a_closed.remaining == 0 && b_closed.remaining == 0 &&
          !pair.a.node->is_connected(pair.b.node->local_peer_id());
    };
    EXPECT_TRUE(run_task(io, test()));
    pair.a.node->shutdown();
    pair.b.node->shutdown();
  }
  io.run_for(3s);
  EXPECT_TRUE(a_weak.expired());
  EXPECT_TRUE(b_weak.expired());
}

}  // namespace
}  // namespace zurera::platform::libp2p

namespace zurera::platform::libp2p {
namespace {

// A ping is answered with the same bytes; a peer that takes the stream and
// never answers costs one ping time-out, not more.
TEST(NodePing, AnsweredAndTimedOut) {
  boost::asio::io_context io;
  NodeConfig quick = config_with({kProxy1});
  quick.ping_timeout = std::chrono::milliseconds(300);
  Pair pair(io, quick);
  TestNode mute(io, config_with({kProxy1}));
  std::vector<std::shared_ptr<YamuxStream>> held;
  mute.node->set_stream_handler("/ipfs/ping/1.0.0", [&](ProtocolStream s) { held.push_back(s.stream); });
  auto mute_address = mute.listen();
  auto test = [&]() -> Task<bool> {
    EXPECT_TRUE(co_await pair.connect());
    auto rtt = co_await pair.a.node->ping(pair.b.node->local_peer_id());
    EXPECT_TRUE(rtt) << rtt.error().message();
    auto back = co_await pair.b.node->ping(pair.a.node->local_peer_id());
    EXPECT_TRUE(back);

    pair.a.node->dial(mute_address);
    co_await pair.a.events.next<ConnectionEstablished>();
    auto silent = co_await pair.a.node->ping(mute.node->local_peer_id());
    EXPECT_FALSE(silent);
    if (!silent) {
      EXPECT_EQ(silent.error(), make_error_code(Errc::kTimeout));
    }
    auto nobody = co_await pair.a.node->ping(Keypair::generate().peer_id());
    EXPECT_FALSE(nobody);
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test()));
}

// Gossip beyond the event queue's bound is dropped; connection events never are.
TEST(NodeEvents, QueueBoundDropsGossipOnly) {
  boost::asio::io_context io;
  auto gossip = [] {
    NodeConfig config = config_with({kProxy1});
    config.gossipsub = GossipsubConfig{};
    config.max_queued_events = 6;
    return config;
  };
  Pair pair(io, gossip(), gossip());
  pair.a.node->subscribe("t");
  pair.b.node->subscribe("t");
  auto test = [&]() -> Task<bool> {
    EXPECT_TRUE(co_await pair.connect());
    std::function<bool(const GossipsubSubscribed&)> any = nullptr;
    co_await pair.a.events.next<GossipsubSubscribed>(any);
    co_await pair.b.events.next<GossipsubSubscribed>(any);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(pair.a.node->publish("t", as_bytes(std::to_string(i))));
    // Every message either waits in b's queue or was dropped.
    for (;;) {
      pair.b.events.drain();
      if (pair.b.events.count<GossipsubMessage>() + pair.b.node->dropped_events() == 20) break;
      co_await detail::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(pair.b.events.count<GossipsubMessage>(), 6u);
    EXPECT_GE(pair.b.node->dropped_events(), 14u);
    pair.a.node->disconnect(pair.b.node->local_peer_id());
    auto closed = co_await pair.b.events.next<ConnectionClosed>();
    co_return closed.peer == pair.a.node->local_peer_id();
  };
  EXPECT_TRUE(run_task(io, test()));
}

}  // namespace
}  // namespace zurera::platform::libp2p
