#pragma once
// Test helper: a real coturn server on this machine's first IPv4 address
// outside 127/8 (libnice gathers from those, and a packet from one of them to
// 127.0.0.1 never arrives), with long-term credentials.
#include <memory>
#include <optional>
#include <string>

#include "platform/core/test_support/child_process.hpp"
#include "platform/core/test_support/temp_dir.hpp"

namespace zurera::platform::webrtc::testing {

std::optional<std::string> local_ipv4();
// A UDP port of the address that was free a moment ago.
int free_udp_port(const std::string& ip);

struct Coturn {
  std::string ip;
  int port = 0;
  std::string user;
  std::string password;
  test::TempDir dir;
  std::unique_ptr<test::ChildProcess> process;
};

// The reason to skip when coturn is not installed or there is no address to
// serve on, else empty and the server is ready; throws when it did not start.
std::string start_coturn(Coturn& server, const std::string& user, const std::string& password);

}  // namespace zurera::platform::webrtc::testing
