#pragma once
// What came back on a proxy command's reply channel: its text chunks in
// order, the error item if one came, or that the wait ran out.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "network/proxy_command.hpp"

namespace zurera::test {

struct CollectedReply {
  std::vector<std::string> chunks;
  std::optional<std::string> error;
  bool timed_out = false;
  std::string text() const {
    std::string out;
    for (const auto& chunk : chunks) out += chunk;
    return out;
  }
};

// Reads until the reply ends; each wait is bounded by `idle`.
inline boost::asio::awaitable<CollectedReply> collect_reply(
    ProxyReplyReceiver& receiver, std::chrono::seconds idle = std::chrono::seconds(20)) {
  CollectedReply out;
  for (;;) {
    auto wait = co_await receiver.receive(idle);
    if (wait.outcome == ProxyReplyWait::Outcome::ended) break;
    if (wait.outcome == ProxyReplyWait::Outcome::timed_out) {
      out.timed_out = true;
      break;
    }
    if (wait.item.kind == ProxyReplyItem::Kind::error) {
      out.error = wait.item.text;
    } else {
      out.chunks.push_back(wait.item.text);
    }
  }
  co_return out;
}

}  // namespace zurera::test
