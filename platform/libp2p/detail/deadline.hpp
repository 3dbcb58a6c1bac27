#pragma once
// Deadlines for the layer's waits.
//
// A note on g++ 12: inside a coroutine, a lambda expression in a
// full-expression that contains co_await has its closure destroyed twice, and
// so has the result of a co_await that is passed on as a function argument or
// used to build an object. The layer's code therefore names lambdas and
// co_await results in statements of their own (`auto x = co_await ...;`), and
// deadlines are guard objects rather than coroutine wrappers.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p::detail {

// Waits for `duration` (for racing against an operation with `||`).
inline Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Calls `on_expiry` after `duration` unless the guard is gone by then. The
// callback must make the guarded operation end soon, typically by resetting
// the stream it waits on.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration duration,
           std::function<void()> on_expiry)
      : state_(std::make_shared<State>()), timer_(executor, duration) {
    timer_.async_wait([state = state_, on_expiry = std::move(on_expiry)](boost::system::error_code ec) {
      if (ec || !state->armed) return;
      state->expired = true;
      on_expiry();
    });
  }
  ~Deadline() {
    state_->armed = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace zurera::platform::libp2p::detail
