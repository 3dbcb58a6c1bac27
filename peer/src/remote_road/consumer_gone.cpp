#include "remote_road/consumer_gone.hpp"

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "platform/asio/use_tuple.hpp"

namespace zurera {

// A channel that never carries a value: its close is the signal, and a
// receive waiting on it, on any executor, completes when it closes.
struct ConsumerGone::Signal {
  explicit Signal(boost::asio::any_io_executor executor) : channel(std::move(executor)) {}
  std::atomic<bool> set{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

ConsumerGone::ConsumerGone(boost::asio::any_io_executor executor)
    : signal_(std::make_unique<Signal>(std::move(executor))) {}

ConsumerGone::~ConsumerGone() = default;

void ConsumerGone::set() {
  if (signal_->set.exchange(true)) return;
  signal_->channel.close();
}

bool ConsumerGone::is_set() const {
  return signal_->set.load();
}

boost::asio::awaitable<void> ConsumerGone::wait() {
  if (is_set()) co_return;
  auto [ec] = co_await signal_->channel.async_receive(kUseTuple);
  (void)ec;  // closed (set), or this wait was cancelled
}

}  // namespace zurera
