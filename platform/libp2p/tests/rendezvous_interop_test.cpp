// Rendezvous against a js-libp2p rendezvous point (@canvas-js/libp2p-rendezvous
// on "/rendezvous/1.0.0"): registering with a signed peer record, discovering
// our own and a js client's registrations (their envelopes verified),
// registrations that expire, and the refusals that happen before any wire.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/libp2p/detail/deadline.hpp"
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

const std::string kNamespace = "5f1d0c0a5c7b8e7f0e5d4c3b2a1908f7e6d5c4b3a29180706f5e4d3c2b1a0908";

class RendezvousInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(JsPeer::script().empty()) << "js-libp2p peer missing: run scripts/interop-deps <build dir>";
  }
  boost::asio::io_context io;
};

const RendezvousRegistration* find(const std::vector<RendezvousRegistration>& registrations,
                                   const PeerId& peer) {
  for (const auto& r : registrations)
    if (r.peer == peer) return &r;
  return nullptr;
}

TEST_F(RendezvousInterop, RegisterDiscoverAndExpire) {
  JsPeer point(io, {"--rendezvous-server"});
  auto node = Node::create(io.get_executor(), Keypair::generate());
  EventLog events(node);
  auto test = [&]() -> Task<bool> {
    auto listening = co_await point.wait_event("listening");
    // js lists its addresses with "/p2p/" already.
    std::string point_text = listening["addrs"][0].get<std::string>();
    auto point_address = *Multiaddr::parse(point_text);
    auto point_id = *point_address.peer_id();

    // Without an external address there is nothing to register.
    auto refused = node->rendezvous_register(kNamespace, point_id);
    EXPECT_FALSE(refused);
    EXPECT_FALSE(node->rendezvous_register(std::string(256, 'n'), point_id));

    node->dial(point_address);
    co_await events.next<ConnectionEstablished>();
    auto external = *Multiaddr::parse("/ip4/10.1.2.3/tcp/4001");
    node->add_external_address(external);
    EXPECT_TRUE(node->rendezvous_register(kNamespace, point_id));
    auto registered = co_await events.next<RendezvousRegistered>();
    EXPECT_EQ(registered.rendezvous_node, point_id);
    EXPECT_EQ(registered.ns, kNamespace);
    EXPECT_EQ(registered.ttl, 7200u);  // the point's default when none is asked for

    // A js client registers too; discovery shows both, with verified records.
    JsPeer js_client(io, {"--rz-client"});
    auto client_listening = co_await js_client.wait_event("listening");
    js_client.send("rz-register " + point_text + " " + kNamespace);
    co_await js_client.wait_event("rz-registered");
    node->rendezvous_discover(kNamespace, point_id);
    auto discovered = co_await events.next<RendezvousDiscovered>();
    EXPECT_EQ(discovered.rendezvous_node, point_id);
    const auto* self = find(discovered.registrations, node->local_peer_id());
    EXPECT_TRUE(self);
    if (self) {
      EXPECT_EQ(self->addresses, std::vector<Multiaddr>{external});
    }
    auto client_id = *PeerId::parse(client_listening["peerId"].get<std::string>());
    const auto* client = find(discovered.registrations, client_id);
    EXPECT_TRUE(client);
    if (client) {
      EXPECT_EQ(client->ns, kNamespace);
    }

    // The js client sees our record and its addresses.
    js_client.send("rz-discover " + point_text + " " + kNamespace);
    auto js_view = co_await js_client.wait_event("rz-discovered");
    bool js_sees_us = false;
    for (const auto& peer : js_view["peers"])
      if (peer["id"] == node->local_peer_id().to_string())
        js_sees_us = peer["addrs"].size() == 1 && peer["addrs"][0] == external.to_string();
    EXPECT_TRUE(js_sees_us);

    // A short registration: discovered, then expired on our side and at the
    // point. Only one discovered in time expires on our side, and a loaded
    // machine has taken more than a second from registering to discovering.
    std::string short_ns = "short-lived";
    EXPECT_TRUE(node->rendezvous_register(short_ns, point_id, 4));
    auto short_registered = co_await events.next<RendezvousRegistered>();
    EXPECT_EQ(short_registered.ttl, 4u);
    node->rendezvous_discover(short_ns, point_id);
    auto short_discovered = co_await events.next<RendezvousDiscovered>();
    EXPECT_TRUE(find(short_discovered.registrations, node->local_peer_id()));
    auto expired = co_await events.next<RendezvousExpired>();
    EXPECT_EQ(expired.peer, node->local_peer_id());
    co_await detail::sleep_for(1500ms);
    node->rendezvous_discover(short_ns, point_id);
    auto after_expiry = co_await events.next<RendezvousDiscovered>();
    EXPECT_TRUE(after_expiry.registrations.empty());

    // A peer that is no rendezvous point: the failure is told as an event.
    auto not_connected = Keypair::generate().peer_id();
    EXPECT_TRUE(node->rendezvous_register(kNamespace, not_connected));
    auto failed = co_await events.next<RendezvousRegisterFailed>();
    EXPECT_EQ(failed.rendezvous_node, not_connected);
    EXPECT_EQ(rendezvous_error_name(failed.error), "Unavailable");
    co_return true;
  };
  EXPECT_TRUE(run_task(io, test(), 90s));
}

}  // namespace
}  // namespace zurera::platform::libp2p
