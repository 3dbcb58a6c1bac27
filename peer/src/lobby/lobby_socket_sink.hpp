#pragma once
// The write half of one cluster's lobby WebSocket, shared by every writer of
// that connection (the connection's own messages, usage reports). One call
// sends one whole text frame and flushes it; frames of concurrent writers
// never interleave (the implementation serialises them). A send fails once
// the connection has closed.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/core/result.hpp"

namespace zurera {

class LobbySocketSink {
 public:
  virtual ~LobbySocketSink() = default;
  virtual boost::asio::awaitable<Result<void>> send_text(std::string frame) = 0;
};

}  // namespace zurera
