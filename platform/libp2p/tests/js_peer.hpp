#pragma once
// The js-libp2p test peer (peer.mjs, installed into the build tree by
// scripts/interop-deps) as a child process: commands go to its stdin, its
// JSON-line events come from its stdout.
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p::testing {

class JsPeer {
 public:
  // The peer.mjs of the build tree; empty when it is not installed.
  static std::filesystem::path script();

  JsPeer(boost::asio::io_context& io, std::vector<std::string> args);
  ~JsPeer();
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  void send(const std::string& command);
  // The first event (in arrival order, earlier ones included) that matches;
  // throws when none arrives within `limit`.
  Task<nlohmann::json> wait(std::function<bool(const nlohmann::json&)> match,
                            std::chrono::steady_clock::duration limit = std::chrono::seconds(30));
  Task<nlohmann::json> wait_event(std::string name,
                                  std::chrono::steady_clock::duration limit = std::chrono::seconds(30));

 private:
  Task<void> read_loop();

  boost::asio::io_context& io_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  boost::asio::posix::stream_descriptor stdout_;
  std::vector<nlohmann::json> events_;
  std::vector<bool> taken_;
  bool ended_ = false;
};

}  // namespace zurera::platform::libp2p::testing
