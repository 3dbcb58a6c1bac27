#pragma once
// A lobby socket that keeps every frame sent on it (parsed), for the tests of
// the usage reports.
#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lobby/lobby_socket_sink.hpp"

namespace zurera::test {

class CapturedSink : public LobbySocketSink {
 public:
  boost::asio::awaitable<Result<void>> send_text(std::string frame) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(nlohmann::json::parse(frame));
    co_return Result<void>{};
  }
  std::vector<nlohmann::json> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> frames_;
};

}  // namespace zurera::test
