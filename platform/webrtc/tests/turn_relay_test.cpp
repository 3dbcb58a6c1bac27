// Two peer connections that may only use relayed candidates, through a real
// TURN server (coturn) on this machine with long-term credentials.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/webrtc/tests/coturn.hpp"
#include "platform/webrtc/tests/loopback_pair.hpp"

namespace zurera::platform::webrtc {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> candidate_types(const std::string& sdp) {
  std::vector<std::string> types;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" typ ");
    if (line.starts_with("a=candidate:") && at != std::string::npos)
      types.push_back(line.substr(at + 5, line.find(' ', at + 5) - at - 5));
  }
  return types;
}

TEST(TurnRelay, RelayOnlyPeersExchangeMessagesThroughTurnWithCredentials) {
  // The password holds characters that must be percent-encoded in webrtcbin's TURN URI.
  testing::Coturn server;
  const std::string skip = testing::start_coturn(server, "zurera", "p@ss/w:rd 1");
  if (!skip.empty()) GTEST_SKIP() << skip;
  PeerConnectionConfig config;
  config.relay_only = true;
  config.ice_servers = {
      IceServer{{"turn:" + server.ip + ":" + std::to_string(server.port) + "?transport=udp"},
                server.user,
                server.password,
                CredentialType::password}};
  testing::LoopbackPair pair;
  const std::string failed = pair.connect("secure-chat", {}, {}, config);
  if (!failed.empty()) server.process->wait(1s);  // collects what the server said, for the message below
  ASSERT_EQ(failed, "") << (pair.a.pc ? pair.a.pc->local_description().value_or(SessionDescription{}).sdp
                                      : "")
                        << server.process->out();
  for (auto* side : {&pair.a, &pair.b}) {
    const auto types = candidate_types(side->pc->local_description()->sdp);
    ASSERT_FALSE(types.empty());
    for (const auto& type : types) EXPECT_EQ(type, "relay");
  }
  auto sent = pair.run(pair.a.channel->send("through the relay"));
  ASSERT_TRUE(sent) << sent.error();
  auto back = pair.run(pair.b.channel->send("and back"));
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(pair.run_until([&] { return pair.a.received.size() == 1 && pair.b.received.size() == 1; }));
  EXPECT_EQ(pair.b.received[0], "through the relay");
  EXPECT_EQ(pair.a.received[0], "and back");
  pair.close_all();
}

}  // namespace
}  // namespace zurera::platform::webrtc
