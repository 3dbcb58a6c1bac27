#include "platform/webrtc/tests/coturn.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/webrtc/ice_probe.hpp"

namespace zurera::platform::webrtc::testing {

std::optional<std::string> local_ipv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK))
      continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
    found = text;
  }
  freeifaddrs(list);
  return found;
}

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

namespace {

// Whether a STUN server at ip:port answers a binding request over UDP within
// the bound, asked again every 200 ms with the peer connection's own probe.
bool answers_stun(const std::string& ip, int port, std::chrono::milliseconds bound) {
  const std::vector<std::string> uri = {"stun://" + ip + ":" + std::to_string(port)};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    boost::asio::io_context io;
    auto reach = boost::asio::co_spawn(
        io,
        probe_ice_servers(io.get_executor(), uri,
                          ProbeBounds{std::chrono::seconds(1), std::chrono::milliseconds(200)}),
        boost::asio::use_future);
    io.run();
    if (reach.get().at(0) == ServerReach::answered) return true;
  }
  return false;
}

}  // namespace

std::string start_coturn(Coturn& server, const std::string& user, const std::string& password) {
  const std::filesystem::path turnserver = "/usr/bin/turnserver";
  if (!std::filesystem::exists(turnserver)) return "coturn is not installed (scripts/deps installs it)";
  const auto ip = local_ipv4();
  if (!ip) return "no IPv4 address besides loopback";
  server.ip = *ip;
  server.port = free_udp_port(*ip);
  server.user = user;
  server.password = password;
  const auto& dir = server.dir.path();
  server.process = std::make_unique<test::ChildProcess>(
      turnserver,
      std::vector<std::string>{"-n", "--db=" + (dir / "turndb").string(),
                               "--pidfile=" + (dir / "turnserver.pid").string(), "--listening-ip=" + *ip,
                               "--relay-ip=" + *ip, "--listening-port=" + std::to_string(server.port),
                               "--min-port=49160", "--max-port=49400", "--lt-cred-mech",
                               "--user=" + user + ":" + password, "--realm=zurera.test", "--fingerprint",
                               "--no-tls", "--no-dtls", "--no-cli", "--log-file=stdout", "--simple-log"});
  if (!server.process->wait_for_output("Total General servers", std::chrono::seconds(10))) {
    throw std::runtime_error("coturn did not start: " + server.process->out() + server.process->err());
  }
  // Its log says it started before its UDP listeners serve: the tests count
  // on an answer from the first request.
  if (!answers_stun(server.ip, server.port, std::chrono::seconds(10))) {
    throw std::runtime_error("coturn does not answer STUN on UDP: " + server.process->out() +
                             server.process->err());
  }
  return {};
}

}  // namespace zurera::platform::webrtc::testing
