// A member the consumer cannot reach ranks first for a model (it announces
// trusted execution), and the consumer hears of it only through the provider
// it is connected to (by gossip: the member is connected to the provider
// alone). Its announcement names no address, or one that refuses every dial.
// The consumer's request, which could not be delivered to it, goes to the
// provider; the member is held out (of the choice and the swarm's list, so
// the next request dials it no more) until it connects, when it serves again.
//
// The member is a bare libp2p node of the test that answers by script
// (encryption off: it is sent the proof, then the plaintext request).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <iostream>

#include "p2p_protocol/gossip_message.hpp"
#include "peer/tests/support/run_on.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "peer/tests/swarm/swarm_gate.hpp"
#include "peer/tests/swarm/swarm_proxy_fixture.hpp"
#include "swarm/proxy_line.hpp"
#include "swarm/swarm_names.hpp"

namespace zurera::test {
namespace {

namespace libp2p = platform::libp2p;
namespace asio = boost::asio;
using nlohmann::json;

constexpr const char* kMember = "peer-unreachable";
constexpr std::string_view kMemberReply = "data: from the member\n";

// Answers every request of the consumer: a plaintext proxy request with a
// whole reply, anything else (a ping, a catalogue, a proof) with a pong.
asio::awaitable<void> answer_requests(std::shared_ptr<libp2p::Node> node) {
  for (;;) {
    auto event = co_await node->next_event();
    auto* inbound = std::get_if<libp2p::InboundRequest>(&event);
    if (!inbound) continue;
    auto message = decode_proxy_line(inbound->request);
    StreamMessage answer{Pong{}};
    if (auto* request = message ? std::get_if<ProxyRequest>(&message->value) : nullptr) {
      answer = StreamMessage{
          ProxyResponse{.req_id = request->req_id, .body = std::string(kMemberReply), .error = std::nullopt}};
    }
    (void)node->send_response(std::move(inbound->channel), encode_proxy_line(answer));
  }
}

struct UnreachableCase {
  const char* name;
  bool refusing_address;  // false: the announcement names no address
};

class SwarmUnreachableTest : public SwarmProxyCores, public testing::WithParamInterface<UnreachableCase> {
 protected:
  void TearDown() override {
    if (member) {
      run_on(member->executor(), [&] { member->shutdown(); });
    }
    if (gate) gate->close();
    SwarmProxyCores::TearDown();
  }

  // The member joins through the provider and announces `m1` by gossip.
  void join_member(const std::vector<std::string>& addresses) {
    member = bare_node(runtime_.executor(), key);
    asio::co_spawn(member->executor(), answer_requests(member), asio::detached);
    const auto provider_address = *libp2p::Multiaddr::parse(announce_of(provider(), kProxySwarm));
    const std::string topic = gossip_catalog_topic(kProxyToken);
    run_on(member->executor(), [&] {
      EXPECT_TRUE(member->dial(provider_address));
      EXPECT_TRUE(member->subscribe(topic));
    });
    GossipMessage::CatalogUpdate update;
    update.peer_id = kMember;
    update.models = {json{{"name", "m1"}, {"_status", {{"loaded", true}}}}};
    update.accepting_jobs = true;
    update.tee_capable = true;
    update.listen_addrs = addresses;
    const auto encoded = serialize_gossip_message(GossipMessage{update});
    ASSERT_TRUE(encoded);
    // Once the provider is known to take the topic.
    ASSERT_TRUE(eventually([&] {
      return run_on(member->executor(), [&] { return member->publish(topic, *encoded).has_value(); });
    }));
  }

  libp2p::Keypair key = libp2p::Keypair::generate();
  std::shared_ptr<libp2p::Node> member;
  std::shared_ptr<Gate> gate;
};

TEST_P(SwarmUnreachableTest,
       ARequestItCannotDeliverGoesToTheNextProviderAndTheMemberIsHeldOutUntilItConnects) {
  ScopedEnv off("ZURERA_E2EE_ENABLED", "0");
  const UnreachableCase& c = GetParam();
  std::vector<std::string> addresses;
  if (c.refusing_address) {
    gate = std::make_shared<Gate>(runtime_.executor(), 0, 1000);
    gate->start();
    addresses.push_back("/ip4/127.0.0.1/tcp/" + std::to_string(gate->port()) + "/p2p/" +
                        key.peer_id().to_string());
  }
  join_member(addresses);
  // The consumer lists it beside the provider (the provider passed its announcement on).
  ASSERT_TRUE(eventually(
      [&] {
        const auto listed = providers_listed("m1");
        return std::find(listed.begin(), listed.end(), kMember) != listed.end();
      },
      40s));
  const int dials_before = gate ? gate->connections() : 0;

  // Two requests: the first, which could not be delivered, and the next are answered by the provider.
  for (int i = 0; i < 2; ++i) {
    const CollectedReply got = command(chat_body(false));
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(json::parse(got.text())["choices"][0]["message"]["content"], "hello");
  }
  const int dials = gate ? gate->connections() - dials_before : 0;
  std::cout << c.name << ": the consumer dialled the member " << dials << " time(s) for two requests\n";
  // Before, nine dials a request. A dial that the member's announcement
  // brought may still land in this window on a slow machine (under the
  // sanitizers): none is for a request.
  EXPECT_LE(dials, 2);
  EXPECT_EQ(providers_listed("m1"), std::vector<std::string>{"peer-provider"});

  // The member connects: it is listed and chosen again.
  const auto consumer_address = *libp2p::Multiaddr::parse(announce_of(consumer(), kProxySwarm));
  run_on(member->executor(), [&] { EXPECT_TRUE(member->dial(consumer_address)); });
  ASSERT_TRUE(eventually([&] { return providers_listed("m1").size() == 2; }));
  const CollectedReply got = command(chat_body(false));
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.text(), kMemberReply);
}

INSTANTIATE_TEST_SUITE_P(Members, SwarmUnreachableTest,
                         testing::Values(UnreachableCase{"NoAddress", false},
                                         UnreachableCase{"AnAddressThatRefusesEveryDial", true}),
                         [](const testing::TestParamInfo<UnreachableCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zurera::test
