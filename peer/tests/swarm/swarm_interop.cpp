// Swarm nodes with the js-libp2p peer (platform/libp2p/tests/js-peer): two
// cores find each other through its rendezvous point, it identifies our node
// as a "/zurera/1.0.0" peer, and it exchanges a proxy line with a node.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "peer/tests/swarm/swarm_fixture.hpp"
#include "platform/libp2p/tests/js_peer.hpp"

namespace zurera::test {
namespace {

namespace asio = boost::asio;
using platform::libp2p::testing::JsPeer;

class SwarmInterop : public SwarmCores {
 protected:
  void SetUp() override {
    ASSERT_FALSE(JsPeer::script().empty()) << "js-libp2p peer missing: run scripts/interop-deps <build dir>";
    SwarmCores::SetUp();
    js_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    SwarmCores::TearDown();
    work_.reset();
    io_.stop();
    if (js_thread_.joinable()) js_thread_.join();
  }
  // Runs a wait of the js peer on its own thread.
  template <typename T>
  T on_js(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread js_thread_;
};

TEST_F(SwarmInterop, CoresMeetAtTheJsRendezvousPointWhichIdentifiesThemAndExchangesALine) {
  JsPeer js(io_, {"--rendezvous-server"});
  auto listening = on_js(js.wait_event("listening"));
  const std::string point = listening["addrs"][0].get<std::string>();

  // The lobby lists nobody: only the rendezvous point can bring the two cores together.
  lobby_->set_override("/api/public/p2p/swarm/peers", FakeLobby::Override::reply(503, "presence down"));
  auto a = make_core("peer-a");
  auto b = make_core("peer-b");
  start_node(a, "s1", "rendezvous-token", {point});
  start_node(b, "s1", "rendezvous-token", {point});
  announce_of(a, "s1");
  announce_of(b, "s1");
  const std::string a_id = a.view("s1")->local_peer_id;
  const std::string b_id = b.view("s1")->local_peer_id;
  ASSERT_TRUE(
      eventually([&] { return sees(a, "s1", b_id) && sees(b, "s1", a_id); }, std::chrono::seconds(30)));
  // The rendezvous point is no ordinary peer of the swarm.
  const std::string point_id = point.substr(point.find("/p2p/") + 5);
  EXPECT_FALSE(sees(a, "s1", point_id));

  auto identified = on_js(js.wait([&](const nlohmann::json& event) {
    return event.value("ev", "") == "identify" && event.value("peer", "") == a_id;
  }));
  EXPECT_EQ(identified["protocolVersion"], "/zurera/1.0.0");
  EXPECT_TRUE(std::find(identified["protocols"].begin(), identified["protocols"].end(),
                        "/zurera/proxy/1.0.0") != identified["protocols"].end());

  js.send("req " + a_id + " {\"type\":\"ping\"}");
  auto reply = on_js(js.wait_event("reply"));
  EXPECT_EQ(reply["reply"], nlohmann::json::parse(R"({"type":"pong"})")) << reply.dump();
  EXPECT_EQ(reply["protocol"], "/zurera/proxy/1.0.0");
}

}  // namespace
}  // namespace zurera::test
