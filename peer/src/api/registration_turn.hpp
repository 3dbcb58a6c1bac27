#pragma once
// One registration at a time: a registration changes the identity, the
// membership and the setup flag in several steps, and a second one running
// beside it could mix its steps with the first one's. The turn is awaited with
// a bound on the waiter's own executor; no thread is held while waiting.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace zurera {

class RegistrationTurn : public std::enable_shared_from_this<RegistrationTurn> {
 public:
  // Ends the turn when it goes: the longest waiter gets it next.
  class Held {
   public:
    explicit Held(std::shared_ptr<RegistrationTurn> turn) : turn_(std::move(turn)) {}
    Held(Held&&) = default;
    Held& operator=(Held&&) = default;
    ~Held();

   private:
    std::shared_ptr<RegistrationTurn> turn_;
  };

  // The turn, or none when it did not come within `bound`.
  boost::asio::awaitable<std::optional<Held>> take(std::chrono::milliseconds bound);

 private:
  struct Waiter {
    explicit Waiter(boost::asio::steady_timer t) : timer(std::move(t)) {}
    boost::asio::steady_timer timer;  // touched only on its own executor
    bool granted = false;             // under mutex_
  };

  void release();

  std::mutex mutex_;
  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zurera
