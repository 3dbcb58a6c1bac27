// Our node against a real js-libp2p node (Node.js, @chainsafe noise and
// yamux, @libp2p/identify): dialling both ways, identify both ways with the
// right peer ids, request-response on "/zurera/proxy/1.0.0" with one JSON
// line each way, and 64 MiB through one stream in each direction.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "platform/libp2p/node.hpp"
#include "platform/libp2p/tests/js_peer.hpp"
#include "platform/libp2p/tests/node_events.hpp"
#include "platform/libp2p/tests/run_task.hpp"

namespace zurera::platform::libp2p {
namespace {

using nlohmann::json;
using testing::EventLog;
using testing::JsPeer;
using testing::run_task;
using namespace std::chrono_literals;

const std::string kProxy = "/zurera/proxy/1.0.0";
constexpr std::string_view kSeedOnesPeer = "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5";

// The 64 hex digits spell the same 32-byte seed that the first test passes to Keypair::from_seed,
// so both implementations derive their id from equal input.
std::string seed_of_ones() {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "01";
  return hex;
}

// Offers two proxy versions with kProxy first. The tests expect kProxy to be the one agreed on,
// and the protocol version string is what js reports back from identify.
NodeConfig zurera_config() {
  NodeConfig config;
  config.protocol_version = "/zurera/1.0.0";
  config.request_response.protocols = {kProxy, "/zurera/proxy/2.0.0"};
  return config;
}

// Compares JSON values directly, so an item that is not a string simply does not match.
bool contains(const json& list, const std::string& value) {
  for (const auto& item : list)
    if (item == value) return true;
  return false;
}

// The io_context belongs to the fixture, so it outlives the peer, the node and the streams that a
// test body creates on it.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never skipped: without Node.js or the installed peer the test fails.
    ASSERT_FALSE(JsPeer::script().empty()) << "js-libp2p peer missing: run scripts/interop-deps <build dir>";
  }
  boost::asio::io_context io;
};

// The node comes before the event log because members are initialised in declaration order and the
// log is built from the node.
struct Ours {
  explicit Ours(boost::asio::io_context& io)
      : node(Node::create(io.get_executor(), Keypair::generate(), zurera_config())), events(node) {}
  // Port 0 lets the system pick a free port, so the real address is known only from the
  // NewListenAddr event. That must be the first event in the queue: std::get throws on any other
  // kind, so call this before dialling or being dialled. The peer id is appended so that the
  // dialler knows whom to expect.
  Multiaddr listen() {
    node->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    auto event = node->poll_event();
    return std::get<NewListenAddr>(*event).address.push_p2p(node->local_peer_id());
  }
  std::shared_ptr<Node> node;
  EventLog events;
};

TEST_F(Interop, OurNodeDialsJsAndBothIdentify) {
  JsPeer js(io, {"--seed", seed_of_ones()});
  Ours ours(io);
  // The coroutine reaches its captures through this closure, so the closure is a named local that
  // lives until run_task returns; calling a temporary lambda would leave the coroutine with
  // dangling captures.
  auto test = [&]() -> Task<bool> {
    auto listening = co_await js.wait_event("listening");
    EXPECT_EQ(listening["peerId"], kSeedOnesPeer);  // the fixed seed vector, computed by js-libp2p
    EXPECT_EQ(Keypair::from_seed(crypto::Ed25519Seed{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                     1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})
                  .peer_id()
                  .to_string(),
              kSeedOnesPeer);
    // js reports its addresses and its peer id separately; joining them as <address>/p2p/<id>
    // tells our node which identity the connection has to prove.
    auto address = *Multiaddr::parse(listening["addrs"][0].get<std::string>() + "/p2p/" +
                                     listening["peerId"].get<std::string>());
    ours.node->dial(address);
    auto established = co_await ours.events.next<ConnectionEstablished>();
    EXPECT_EQ(established.peer.to_string(), kSeedOnesPeer);
    auto connection = co_await js.wait_event("connection");
    EXPECT_EQ(connection["peer"], ours.node->local_peer_id().to_string());
    EXPECT_EQ(connection["encryption"], "/noise");
    EXPECT_EQ(connection["muxer"], "/yamux/1.0.0");

    auto about_js = co_await ours.events.next<IdentifyReceived>();
    EXPECT_EQ(about_js.peer.to_string(), kSeedOnesPeer);
    auto& protocols = about_js.info.protocols;
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), kProxy), protocols.end());
    std::string our_id = ours.node->local_peer_id().to_string();
    // Matches on the peer as well as the event name, so an identify event about some other peer
    // cannot satisfy the wait. An event that arrived before the wait began still counts, so the
    // order of the two identify exchanges does not matter.
    std::function<bool(const json&)> identify_of_ours = [&](const json& e) {
      return e["ev"] == "identify" && e["peer"] == our_id;
    };
    auto about_us = co_await js.wait(identify_of_ours);
    EXPECT_EQ(about_us["protocolVersion"], "/zurera/1.0.0");
    EXPECT_TRUE(contains(about_us["protocols"], kProxy));
    // Identify must be among the protocols we announce, although zurera_config never lists it.
    EXPECT_TRUE(contains(about_us["protocols"], "/ipfs/id/1.0.0"));
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test(), 60s));
}

TEST_F(Interop, JsDialsOursAndRequestsGoBothWays) {
  Ours ours(io);
  // Listening comes before the js peer is started, because the address with its chosen port goes
  // on that process's command line.
  auto our_address = ours.listen();
  JsPeer js(io, {"--dial", our_address.to_string()});
  auto test = [&]() -> Task<bool> {
    auto listening = co_await js.wait_event("listening");
    auto established = co_await ours.events.next<ConnectionEstablished>();
    // This side accepted the connection, so the event must not call it outbound.
    EXPECT_FALSE(established.outbound);
    EXPECT_EQ(established.peer.to_string(), listening["peerId"].get<std::string>());
    auto dialed = co_await js.wait_event("dialed");
    EXPECT_EQ(dialed["peer"], ours.node->local_peer_id().to_string());

    // js asks, we answer with one JSON line.
    js.send("req " + ours.node->local_peer_id().to_string() + " {\"type\":\"ping\",\"n\":7}");
    // The event carries the request bytes, the agreed protocol and the channel for the answer.
    // Only the channel is moved out below, so request_id can still be compared with the one in
    // ResponseSent.
    auto request = co_await ours.events.next<InboundRequest>();
    EXPECT_EQ(request.protocol, kProxy);
    EXPECT_EQ(json::parse(as_text(request.request))["n"], 7);
    EXPECT_TRUE(
        ours.node->send_response(std::move(request.channel), to_bytes("{\"type\":\"pong\",\"n\":8}")));
    auto reply = co_await js.wait_event("reply");
    EXPECT_EQ(reply["reply"]["type"], "pong");
    EXPECT_EQ(reply["reply"]["n"], 8);
    auto sent = co_await ours.events.next<ResponseSent>();
    EXPECT_EQ(sent.request_id, request.request_id);

    // We ask, js echoes. Its identify has listed the protocol by then, so the
    // request goes out with the proposal, before js has answered it.
    auto about_js = co_await ours.events.next<IdentifyReceived>();
    EXPECT_NE(std::find(about_js.info.protocols.begin(), about_js.info.protocols.end(), kProxy),
              about_js.info.protocols.end());
    // The returned id ties the later ResponseReceived event to this request.
    auto id = ours.node->send_request(established.peer, to_bytes("{\"model\":\"tiny\",\"n\":1}"));
    auto response = co_await ours.events.next<ResponseReceived>();
    EXPECT_EQ(response.request_id, id);
    auto body = json::parse(as_text(response.response));
    EXPECT_EQ(body["ok"], true);
    // js wraps our request in "echo" and puts the requester's peer id in "from", so the reply
    // shows both that the body arrived intact and that js knows who sent it.
    EXPECT_EQ(body["echo"]["n"], 1);
    EXPECT_EQ(body["from"], ours.node->local_peer_id().to_string());
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test(), 60s));
}

TEST_F(Interop, PingsBothWays) {
  Ours ours(io);
  auto our_address = ours.listen();
  JsPeer js(io, {"--dial", our_address.to_string()});
  auto test = [&]() -> Task<bool> {
    auto established = co_await ours.events.next<ConnectionEstablished>();
    // Asks js for three pings, which come back as one event with three round-trip times; after
    // that our node pings over the same connection.
    js.send("ping " + ours.node->local_peer_id().to_string() + " 3");
    auto pinged = co_await js.wait_event("ping");
    EXPECT_EQ(pinged["rtts"].size(), 3u);
    auto rtt = co_await ours.node->ping(established.peer);
    EXPECT_TRUE(rtt) << rtt.error().message();
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test(), 60s));
}

// 64 MiB to js and 64 MiB from js, each through one stream.
TEST_F(Interop, SixtyFourMebibytesThroughOneStreamEachWay) {
  // 64 << 20 is 67,108,864 bytes.
  static constexpr std::size_t kBulk = 64u << 20;
  JsPeer js(io, {});
  Ours ours(io);
  auto test = [&]() -> Task<bool> {
    auto listening = co_await js.wait_event("listening");
    ours.node->dial(*Multiaddr::parse(listening["addrs"][0].get<std::string>() + "/p2p/" +
                                      listening["peerId"].get<std::string>()));
    auto established = co_await ours.events.next<ConnectionEstablished>();
    // A list with one entry, so the stream can be negotiated for no protocol but kProxy.
    std::vector<std::string> protocols(1, kProxy);

    auto sink = co_await ours.node->open_stream(established.peer, protocols);
    EXPECT_TRUE(sink);
    if (!sink) co_return false;
    // The header line announces the byte count, so the write side need not be closed to mark the
    // end of the data, and the acknowledgement can come back on the same stream.
    std::string header = "{\"op\":\"sink\",\"bytes\":" + std::to_string(kBulk) + "}\n";
    Bytes data(kBulk, 0x5a);
    auto start = std::chrono::steady_clock::now();
    auto wrote_header = co_await sink->stream->write(as_bytes(header));
    auto wrote = co_await sink->stream->write(data);
    EXPECT_TRUE(wrote_header && wrote);
    // The clock stops after the acknowledgement and not after the last write, since a finished
    // write may still have bytes in flight. The acknowledged count must equal kBulk.
    auto ack = co_await read_line_message(*sink->stream, 4096);
    auto sink_time = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ack);
    if (!ack) co_return false;
    auto ack_json = json::parse(as_text(*ack));
    EXPECT_EQ(ack_json["received"], kBulk);

    // A fresh stream for the other direction, on the connection already established.
    auto source = co_await ours.node->open_stream(established.peer, protocols);
    EXPECT_TRUE(source);
    if (!source) co_return false;
    header = "{\"op\":\"source\",\"bytes\":" + std::to_string(kBulk) + "}\n";
    start = std::chrono::steady_clock::now();
    auto asked = co_await source->stream->write(as_bytes(header));
    EXPECT_TRUE(asked);
    // The reply line, then the bytes; count everything after the line feed.
    std::size_t received = 0;
    bool line_done = false;
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
      auto n = co_await source->stream->read_some(buffer);
      // The end of the stream and a failure both leave the loop here; the comparison of received
      // with kBulk afterwards tells a full transfer from one cut short.
      if (!n) break;
      auto chunk = BytesView(buffer).first(*n);
      // Reads do not respect the line boundary: the reply line may span several chunks, or share
      // one with the first data bytes. With a line feed at index 14 of a 20-byte chunk,
      // subspan(15) keeps the last 5 bytes as data. A chunk without a line feed is all header and
      // is not counted.
      if (!line_done) {
        auto lf = std::find(chunk.begin(), chunk.end(), std::uint8_t{'\n'});
        if (lf == chunk.end()) continue;
        line_done = true;
        chunk = chunk.subspan(static_cast<std::size_t>(lf - chunk.begin()) + 1);
      }
      // The byte number in the message is the offset at which this chunk starts, not that of the
      // wrong byte, because received grows after the loop.
      for (auto b : chunk) EXPECT_EQ(b, 0x5a) << "byte " << received;
      received += chunk.size();
    }
    auto source_time = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(received, kBulk);
    // Decimal megabytes: 64 MiB is about 67.1 MB, so a transfer of half a second prints about 134
    // MB/s. The figures are printed for information and not checked.
    auto mb_per_s = [](std::chrono::steady_clock::duration d) {
      return kBulk / 1e6 / std::chrono::duration<double>(d).count();
    };
    std::cout << "64 MiB ours->js " << mb_per_s(sink_time) << " MB/s, js->ours " << mb_per_s(source_time)
              << " MB/s\n";
    co_return true;
  };
  // Twice the limit of the other tests, as 128 MiB pass through in total.
  EXPECT_TRUE(run_task(io, test(), 120s));
}

}  // namespace
}  // namespace zurera::platform::libp2p
