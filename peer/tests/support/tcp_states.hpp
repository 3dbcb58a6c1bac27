#pragma once
// The states of this machine's TCP sockets, as Linux lists them in
// /proc/net/tcp and /proc/net/tcp6: what tells a socket left half-closed
// (CLOSE-WAIT: the other side closed, this side never did) from one freed.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace zurera::test {

inline constexpr const char* kTcpCloseWait = "08";

// Sockets whose local port is `port` and whose state is `state` (two hex
// digits as the kernel writes them).
inline std::size_t tcp_sockets_in_state(std::uint16_t port, const std::string& state) {
  std::size_t found = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st;
      fields >> slot >> local >> remote >> st;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      const auto local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
      if (local_port == port && st == state) ++found;
    }
  }
  return found;
}

}  // namespace zurera::test
