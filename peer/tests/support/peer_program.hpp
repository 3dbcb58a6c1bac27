#pragma once
// The zurera-peer program as a user starts it, run by a test: a fresh
// directory for its configuration and database, the lobby address it is
// pointed at, and port 0, so that the system picks a free port and no two
// tests race for one; the port it got comes from its "Listening on" line.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/test_support/child_process.hpp"
#include "platform/core/test_support/closed_port.hpp"
#include "platform/core/test_support/temp_dir.hpp"

namespace zurera::test {

inline std::filesystem::path peer_program() {
  return binary_dir() / "peer" / "zurera-peer";
}

// The port of the program's "🌐 Listening on http://<address>:<port>" line, if
// it printed one.
inline std::optional<std::uint16_t> listening_port(std::string_view out) {
  constexpr std::string_view kListening = "Listening on http://";
  const auto at = out.find(kListening);
  if (at == std::string_view::npos) return std::nullopt;
  const auto end = out.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  const auto line = out.substr(at, end - at);
  const auto colon = line.rfind(':');
  unsigned port = 0;
  for (const char c : line.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// A loopback address that takes connections and never answers, as a lobby
// does that hangs: a listening socket whose connections are never accepted.
// The system completes each connection and keeps what the client sends; no
// byte ever comes back, so a client waits for its own time-out.
class SilentPort {
 public:
  SilentPort() : acceptor_(io_) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(boost::asio::socket_base::max_listen_connections);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// A peer in a fresh directory, pointed at a lobby address, on port 0 unless
// `use_port` names one. `port` is known once wait_ready() returned true.
struct PeerRun {
  PeerRun(std::string lobby, std::vector<std::string> extra_env = {},
          std::optional<std::uint16_t> use_port = {}) {
    std::vector<std::string> env = {
        "ZURERA_LOBBY_HOST=" + lobby, "ZURERA_CONFIG_PATH=" + (dir.path() / "client_config.json").string(),
        "ZURERA_TX_DB_PATH=" + (dir.path() / "tx.db").string(), "ZURERA_GPU_PROBE=off"};
    // Given variables come first: the first of two equal names is the one a lookup finds.
    env.insert(env.begin(), extra_env.begin(), extra_env.end());
    peer.emplace(peer_program(), std::vector<std::string>{std::to_string(use_port.value_or(0))}, env);
  }

  // Waits until the program serves ("Client server is ready") and takes its port.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (!peer->wait_for_output("✅ Client server is ready!", timeout)) return false;
    port = listening_port(peer->out()).value_or(0);
    return port != 0;
  }

  TempDir dir;
  std::uint16_t port = 0;
  std::optional<ChildProcess> peer;
};

}  // namespace zurera::test
