#pragma once
// One bounded queue that a loop takes its work from, one item at a time, fed
// by pumps that forward other channels into it and by periodic ticks. Taking
// from a single queue means no work is lost to a race between sources.
// Everything runs on the owner's executor (a strand); close() ends the pumps
// (an item a pump holds at that moment is dropped with the inbox).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/spawn.hpp"

namespace zurera {

template <typename Item>
class SwarmInbox : public std::enable_shared_from_this<SwarmInbox<Item>> {
 public:
  using Queue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

  SwarmInbox(boost::asio::any_io_executor executor, std::size_t capacity)
      : executor_(std::move(executor)), queue_(executor_, capacity), closed_signal_(executor_) {
    closed_signal_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  // Forwards every item of `source` as wrap(item) until it closes (which
  // disables only that source) or the inbox closes.
  template <typename Channel, typename Wrap>
  void forward(std::string name, std::shared_ptr<Channel> source, Wrap wrap) {
    if (!source) return;
    platform::runtime::spawn(executor_, std::move(name),
                             forward_all(this->shared_from_this(), std::move(source), std::move(wrap)));
  }

  // Forwards what `next` gives until the inbox closes.
  void pump(std::string name, std::function<boost::asio::awaitable<Item>()> next) {
    auto self = this->shared_from_this();
    platform::runtime::spawn(
        executor_, std::move(name),
        [](std::shared_ptr<SwarmInbox> self,
           std::function<boost::asio::awaitable<Item>()> next) -> boost::asio::awaitable<void> {
          using namespace boost::asio::experimental::awaitable_operators;
          while (!self->closed_) {
            // Boxed: `||` would merge an Item that is a variant into its own result.
            auto got = co_await (boxed(next()) || self->wait_closed());
            if (got.index() != 0 || self->closed_) co_return;
            const bool queued = co_await self->put(std::move(*std::get<0>(got)));
            if (!queued) co_return;
          }
        }(self, std::move(next)));
  }

  // Forwards what `poll` gives (none when nothing is there) until the inbox
  // closes. `subscribe` is handed a bell to ring (on the inbox's executor)
  // whenever an item may have come; between rings the pump sleeps.
  void drain(std::string name, std::function<std::optional<Item>()> poll,
             const std::function<void(std::function<void()>)>& subscribe) {
    auto bell = std::make_shared<boost::asio::steady_timer>(executor_);
    bell->expires_at(std::chrono::steady_clock::time_point::max());
    timers_.push_back(bell);  // close() wakes it like the ticks
    subscribe([weak = std::weak_ptr<boost::asio::steady_timer>(bell)] {
      if (auto bell = weak.lock()) bell->cancel();
    });
    auto self = this->shared_from_this();
    platform::runtime::spawn(
        executor_, std::move(name),
        [](std::shared_ptr<SwarmInbox> self, std::shared_ptr<boost::asio::steady_timer> bell,
           std::function<std::optional<Item>()> poll) -> boost::asio::awaitable<void> {
          while (!self->closed_) {
            if (auto item = poll()) {
              const bool queued = co_await self->put(std::move(*item));
              if (!queued) co_return;
              continue;
            }
            // Nothing there: until the next ring (or the close). A ring while
            // the pump was busy is not lost: it polls before it sleeps again.
            (void)co_await bell->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          }
        }(self, bell, std::move(poll)));
  }

  // Queues make() every `period`, the first one period from now. A tick that
  // comes while the loop is busy waits; missed ones are skipped, and the next
  // comes at the next multiple of the period.
  void every(std::string name, std::chrono::steady_clock::duration period, std::function<Item()> make) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor_);
    timers_.push_back(timer);
    auto self = this->shared_from_this();
    platform::runtime::spawn(
        executor_, std::move(name),
        [](std::shared_ptr<SwarmInbox> self, std::shared_ptr<boost::asio::steady_timer> timer,
           std::chrono::steady_clock::duration period,
           std::function<Item()> make) -> boost::asio::awaitable<void> {
          const auto start = std::chrono::steady_clock::now();
          auto due = start + period;
          while (!self->closed_) {
            timer->expires_at(due);
            auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec || self->closed_) co_return;
            const bool queued = co_await self->put(make());
            if (!queued) co_return;
            const auto now = std::chrono::steady_clock::now();
            due = start + ((now - start) / period + 1) * period;
          }
        }(self, timer, period, std::move(make)));
  }

  // The next item; none once the inbox is closed.
  boost::asio::awaitable<std::optional<Item>> next() {
    std::optional<Item> ready;
    bool ended = false;
    if (queue_.try_receive([&](boost::system::error_code ec, Item item) {
          if (ec) {
            ended = true;
          } else {
            ready.emplace(std::move(item));
          }
        })) {
      if (ended) co_return std::nullopt;
      co_return ready;
    }
    auto [ec, item] = co_await queue_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<Item>(std::move(item));
  }

  // Ends the pumps and ticks; items still queued are dropped.
  void close() {
    closed_ = true;
    closed_signal_.cancel();
    for (auto& timer : timers_) timer->cancel();
    queue_.close();
  }

 private:
  template <typename Channel, typename Wrap>
  static boost::asio::awaitable<void> forward_all(std::shared_ptr<SwarmInbox> self,
                                                  std::shared_ptr<Channel> source, Wrap wrap) {
    while (!self->closed_) {
      // What the source holds already is taken at once; only an empty
      // source is waited on (with the inbox's close).
      std::optional<Item> ready;
      bool ended = false;
      auto take = [&](boost::system::error_code ec, auto value) {
        if (ec) {
          ended = true;
        } else {
          ready.emplace(wrap(std::move(value)));
        }
      };
      if (!source->try_receive(take)) {
        // The receive and the close as two plain operations of one group.
        auto [order, ec, value, closing] =
            co_await boost::asio::experimental::make_parallel_group(
                source->async_receive(boost::asio::deferred),
                self->closed_signal_.async_wait(boost::asio::deferred))
                .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        (void)closing;
        if (order[0] != 0 || self->closed_) break;
        take(ec, std::move(value));
      }
      if (ended) co_return;
      const bool queued = co_await self->put(std::move(*ready));
      if (!queued) break;
    }
    // Senders learn at once that nobody takes their items any more.
    source->close();
  }

  static boost::asio::awaitable<std::optional<Item>> boxed(boost::asio::awaitable<Item> item) {
    co_return std::optional<Item>(co_await std::move(item));
  }

  boost::asio::awaitable<void> wait_closed() {
    co_await closed_signal_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  boost::asio::awaitable<bool> put(Item item) {
    if (queue_.try_send(boost::system::error_code(), std::move(item))) co_return true;
    auto [ec] = co_await queue_.async_send(boost::system::error_code(), std::move(item),
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  boost::asio::any_io_executor executor_;
  Queue queue_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> timers_;
  // Never expires: close() cancels it, which wakes every pump.
  boost::asio::steady_timer closed_signal_;
  bool closed_ = false;
};

}  // namespace zurera
