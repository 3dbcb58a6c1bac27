#pragma once
// When an attached server last answered the peer: a reply of status 2xx to a
// chat, a health check, a model list or any other request sent through its
// backend, and each piece of a 2xx reply's body as it flows (a long streamed
// reply is an answer until its last byte). One clock per server, shared by
// every copy of its backend; whoever hears an answer stamps it, and the
// health monitor and the listings read it to tell a server that answers from
// one whose request of theirs went unanswered.
#include <atomic>
#include <chrono>
#include <limits>

namespace zurera {

class AnswerClock {
 public:
  using Clock = std::chrono::steady_clock;

  // An answer came now.
  void stamp() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep last = last_.load();
    while (last < now && !last_.compare_exchange_weak(last, now)) {
    }
  }
  // Whether an answer came at `since` or later.
  bool answered_since(Clock::time_point since) const {
    return last_.load() >= since.time_since_epoch().count();
  }

 private:
  std::atomic<Clock::rep> last_{std::numeric_limits<Clock::rep>::min()};
};

}  // namespace zurera
