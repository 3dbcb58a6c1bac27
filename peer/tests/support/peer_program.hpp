#pragma once
// The zurera-peer program as a user starts it, run by a test: a fresh
// directory for its configuration and database, a free loopback port, the
// lobby address it is pointed at.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/test_support/child_process.hpp"
#include "platform/core/test_support/temp_dir.hpp"

namespace zurera::test {

inline std::filesystem::path peer_program() { return binary_dir() / "peer" / "zurera-peer"; }

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// A peer in a fresh directory, pointed at a lobby address.
struct PeerRun {
  PeerRun(std::string lobby, std::vector<std::string> extra_env = {}, std::optional<std::uint16_t> use_port = {})
      : port(use_port.value_or(free_port())) {
    std::vector<std::string> env = {"ZURERA_LOBBY_HOST=" + lobby,
                                    "ZURERA_CONFIG_PATH=" + (dir.path() / "client_config.json").string(),
                                    "ZURERA_TX_DB_PATH=" + (dir.path() / "tx.db").string(),
                                    "ZURERA_GPU_PROBE=off"};
    // Given variables come first: the first of two equal names is the one a lookup finds.
    env.insert(env.begin(), extra_env.begin(), extra_env.end());
    peer.emplace(peer_program(), std::vector<std::string>{std::to_string(port)}, env);
  }
  TempDir dir;
  std::uint16_t port;
  std::optional<ChildProcess> peer;
};

}  // namespace zurera::test
