#include "platform/webrtc/tests/coturn.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>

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
// the bound, asking again every 200 ms.
bool answers_stun(const std::string& ip, int port, std::chrono::milliseconds bound) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    // Binding request, no attributes, the magic cookie, a random transaction id.
    unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::random_device random;
    for (std::size_t i = 8; i < sizeof(request); ++i) request[i] = static_cast<unsigned char>(random());
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      (void)send(fd, request, sizeof(request), 0);
      pollfd waiting{fd, POLLIN, 0};
      if (poll(&waiting, 1, 200) == 1) {
        unsigned char reply[1500];
        // A refusal (the port not yet bound) reads as an error: ask again.
        answered = recv(fd, reply, sizeof(reply), 0) >= 20 && reply[0] == 0x01 && reply[1] == 0x01;
      }
    }
  }
  close(fd);
  return answered;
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
