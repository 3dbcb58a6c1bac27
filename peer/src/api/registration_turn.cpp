/*
 * Lets one registration run at a time and queues the others in order of arrival. take claims a
 * free turn or waits on a timer; release hands the turn to the front waiter with busy_ left true,
 * so a newcomer cannot slip in between.
 */
#include "api/registration_turn.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zurera {

namespace asio = boost::asio;

RegistrationTurn::Held::~Held() {
  if (turn_) turn_->release();
}

void RegistrationTurn::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  // The waiter's timer belongs to its executor: it is woken there.
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

asio::awaitable<std::optional<RegistrationTurn::Held>> RegistrationTurn::take(
    std::chrono::milliseconds bound) {
  auto waiter = std::make_shared<Waiter>(asio::steady_timer(co_await asio::this_coro::executor, bound));
  {
    std::lock_guard lock(mutex_);
    if (!busy_) {
      busy_ = true;
      co_return Held(shared_from_this());
    }
    waiters_.push_back(waiter);
  }
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  // The wait ends by expiry or by cancel, and granted, read under the lock, decides the outcome: a
  // grant that coincides with expiry still counts, so the turn is not lost.
  if (waiter->granted) co_return Held(shared_from_this());
  std::erase(waiters_, waiter);
  co_return std::nullopt;
}

}  // namespace zurera
