// Candidate gathering with STUN and TURN servers that answer, refuse, stay
// silent or do not exist: only a silent server may hold gathering up.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "platform/webrtc/ice_probe.hpp"
#include "platform/webrtc/tests/coturn.hpp"
#include "platform/webrtc/tests/loopback_pair.hpp"

namespace zurera::platform::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(IceProbe, ReadsWhereAServerUriPoints) {
  struct Case {
    std::string uri;
    std::optional<ProbeTarget> target;
  };
  const std::vector<Case> cases = {
      {"stun://stun.example.org:3478", ProbeTarget{"stun.example.org", "3478", true}},
      {"turn://u%40x:p%3Aw@10.0.0.1:3478?transport=udp", ProbeTarget{"10.0.0.1", "3478", true}},
      {"turn://u:p@turn.example.org:443?transport=tcp", ProbeTarget{"turn.example.org", "443", false}},
      {"turns://u:p@[2001:db8::1]:5349", ProbeTarget{"2001:db8::1", "5349", false}},
      {"turn://u:p@10.0.0.1:3478?transport=bogus", std::nullopt},
      {"stun://no-port", std::nullopt},
      {"stun:missing-slashes:3478", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto target = probe_target(c.uri);
    ASSERT_EQ(target.has_value(), c.target.has_value()) << c.uri;
    if (!target) continue;
    EXPECT_EQ(target->host, c.target->host) << c.uri;
    EXPECT_EQ(target->port, c.target->port) << c.uri;
    EXPECT_EQ(target->udp, c.target->udp) << c.uri;
  }
}

class Gathering : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string skip = testing::start_coturn(coturn_, "zurera", "secret");
    if (!skip.empty()) GTEST_SKIP() << skip;
    closed_port_ = std::to_string(testing::free_udp_port(coturn_.ip));
    coturn_port_ = std::to_string(coturn_.port);
  }

  testing::Coturn coturn_;
  std::string closed_port_;
  std::string coturn_port_;
};

TEST_F(Gathering, ProbesTellAnsweringRefusingSilentAndUnknownServersApart) {
  testing::LoopbackPair pair;
  // Bound, never read: datagrams to it go unanswered.
  boost::asio::ip::udp::socket silent(pair.io, {boost::asio::ip::make_address(coturn_.ip), 0});
  const std::string silent_port = std::to_string(silent.local_endpoint().port());
  const std::string& ip = coturn_.ip;
  const std::vector<std::pair<std::string, ServerReach>> cases = {
      {"stun://" + ip + ":" + coturn_port_, ServerReach::answered},
      {"turn://zurera:secret@" + ip + ":" + coturn_port_ + "?transport=udp", ServerReach::answered},
      {"turn://zurera:secret@" + ip + ":" + coturn_port_ + "?transport=tcp", ServerReach::answered},
      {"stun://nonexistent.invalid:3478", ServerReach::unreachable},
      {"stun://" + ip + ":" + closed_port_, ServerReach::unreachable},
      {"turn://zurera:secret@127.0.0.1:" + closed_port_ + "?transport=tcp", ServerReach::unreachable},
      {"stun://" + ip + ":" + silent_port, ServerReach::silent},
  };
  std::vector<std::string> uris;
  for (const auto& c : cases) uris.push_back(c.first);
  // The answer bound leaves a loaded machine (a sanitizer build beside other
  // programs) room to read the answers that came.
  const auto reach = pair.run(probe_ice_servers(pair.io.get_executor(), uris, ProbeBounds{5s, 3s}));
  ASSERT_EQ(reach.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(reach[i], cases[i].second) << cases[i].first;
}

// libnice alone never finishes gathering for a STUN name that does not
// resolve and needs about 2 s for an address that refuses: for those, a bound
// shorter than that shows whether each description went out with its
// gathering finished, as it is at once when they are left out (nothing is
// left to ask). With a server that answers, gathering lasts until its answer
// comes, and a server starved on a busy machine answers late (libnice asks
// again, and gives up on its own after about 2 s): that case waits as long as
// any connection does.
TEST_F(Gathering, FinishesAtOnceWhateverTheStunServerAnswers) {
  struct Case {
    std::string url;
    std::chrono::milliseconds bound;
  };
  const std::vector<Case> cases = {
      {"stun:nonexistent.invalid:3478", 1500ms},
      {"stun:" + coturn_.ip + ":" + closed_port_, 1500ms},
      {"stun:" + coturn_.ip + ":" + coturn_port_, kGatheringBound},
  };
  for (const auto& [url, bound] : cases) {
    PeerConnectionConfig config;
    config.ice_servers = {IceServer{{url}, "", "", CredentialType::unspecified}};
    config.gathering_bound = bound;
    testing::LoopbackPair pair;
    ASSERT_EQ(pair.connect("secure-chat", {}, {}, config), "") << url;
    EXPECT_EQ(pair.a.gathered, IceGatheringState::complete) << url;
    EXPECT_EQ(pair.b.gathered, IceGatheringState::complete) << url;
    auto sent = pair.run(pair.a.channel->send("hello"));
    ASSERT_TRUE(sent) << url << ": " << sent.error();
    EXPECT_TRUE(pair.run_until([&] { return pair.b.received.size() == 1; })) << url;
    pair.close_all();
  }
}

}  // namespace
}  // namespace zurera::platform::webrtc
