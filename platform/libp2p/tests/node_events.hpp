#pragma once
// Waiting for a node's events in tests: the first event of a type that
// matches, with the others kept for later checks.
#include <functional>
#include <memory>
#include <vector>

#include "platform/libp2p/node.hpp"

namespace zurera::platform::libp2p::testing {

class EventLog {
 public:
  explicit EventLog(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  template <typename T>
  Task<T> next(std::function<bool(const T&)> match = nullptr) {
    for (;;) {
      for (auto it = seen_.begin(); it != seen_.end(); ++it)
        if (auto* event = std::get_if<T>(&*it); event && (!match || match(*event))) {
          T found = std::move(*event);
          seen_.erase(it);
          co_return found;
        }
      auto event = co_await node_->next_event();
      seen_.push_back(std::move(event));
    }
  }

  // Takes every event that is waiting now.
  void drain() {
    while (auto event = node_->poll_event()) seen_.push_back(std::move(*event));
  }

  // Events taken so far and not handed out.
  template <typename T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : seen_) n += std::holds_alternative<T>(e);
    return n;
  }

 private:
  std::shared_ptr<Node> node_;
  std::vector<NodeEvent> seen_;
};

}  // namespace zurera::platform::libp2p::testing
