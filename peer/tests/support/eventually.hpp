#pragma once
// Test helper: a bounded poll from the test thread for a state that other
// threads bring about.
#include <chrono>
#include <thread>

namespace zurera::test {

// Polls every `step` until pred holds, at most `bound`; then pred's last answer.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace zurera::test
