// Two peer connections that may only use relayed candidates, through a real
// TURN server (coturn) on this machine with long-term credentials.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "platform/core/test_support/child_process.hpp"
#include "platform/core/test_support/temp_dir.hpp"
#include "platform/webrtc/tests/loopback_pair.hpp"

namespace zurera::platform::webrtc {
namespace {

using namespace std::chrono_literals;

// This machine's first IPv4 address outside 127/8: libnice gathers from
// those, and a packet from one of them to 127.0.0.1 never arrives.
std::optional<std::string> local_ipv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
    found = text;
  }
  freeifaddrs(list);
  return found;
}

// A UDP port of the address that was free a moment ago.
int free_udp_port(const std::string& ip) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::vector<std::string> candidate_types(const std::string& sdp) {
  std::vector<std::string> types;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" typ ");
    if (line.starts_with("a=candidate:") && at != std::string::npos) types.push_back(line.substr(at + 5, line.find(' ', at + 5) - at - 5));
  }
  return types;
}

TEST(TurnRelay, RelayOnlyPeersExchangeMessagesThroughTurnWithCredentials) {
  const std::filesystem::path turnserver = "/usr/bin/turnserver";
  if (!std::filesystem::exists(turnserver)) GTEST_SKIP() << "coturn is not installed (scripts/deps installs it)";
  const auto ip = local_ipv4();
  if (!ip) GTEST_SKIP() << "no IPv4 address besides loopback";
  const int port = free_udp_port(*ip);
  // The password holds characters that must be percent-encoded in webrtcbin's TURN URI.
  const std::string user = "zurera";
  const std::string password = "p@ss/w:rd 1";
  test::TempDir dir;
  test::ChildProcess server(turnserver, {"-n", "--db=" + (dir.path() / "turndb").string(),
                                         "--pidfile=" + (dir.path() / "turnserver.pid").string(), "--listening-ip=" + *ip, "--relay-ip=" + *ip,
                                         "--listening-port=" + std::to_string(port), "--min-port=49160",
                                         "--max-port=49400", "--lt-cred-mech", "--user=" + user + ":" + password,
                                         "--realm=zurera.test", "--fingerprint", "--no-tls", "--no-dtls", "--no-cli",
                                         "--log-file=stdout", "--simple-log"});
  ASSERT_TRUE(server.wait_for_output("Total General servers", 10s)) << server.out() << server.err();

  PeerConnectionConfig config;
  config.relay_only = true;
  config.ice_servers = {IceServer{{"turn:" + *ip + ":" + std::to_string(port) + "?transport=udp"}, user, password,
                                  CredentialType::password}};
  testing::LoopbackPair pair;
  const std::string failed = pair.connect("secure-chat", {}, {}, config);
  if (!failed.empty()) server.wait(1s);  // collects what the server said, for the message below
  ASSERT_EQ(failed, "") << (pair.a.pc ? pair.a.pc->local_description().value_or(SessionDescription{}).sdp : "")
                        << server.out();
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
