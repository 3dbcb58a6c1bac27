#include "network/proxy_command.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

#include "platform/asio/use_tuple.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera {

namespace asio = boost::asio;

namespace {

boost::system::error_code end_of_reply() {
  return asio::experimental::error::make_error_code(asio::experimental::error::channel_closed);
}

// The end marker when the queue was full: sent once there is room, or dropped
// when the receiver goes first (its close fails the send).
asio::awaitable<void> send_end_when_room(std::shared_ptr<ProxyReplyChannel> channel) {
  ProxyReplyItem none;
  const auto code = end_of_reply();
  auto [ignored] = co_await channel->async_send(code, std::move(none), kUseTuple);
  (void)ignored;
}

}  // namespace

namespace detail {

// Whether the receiving end went before the reply's end, and who hears of it.
struct ReceiverWatch {
  // The receiver read the end of the reply: its going later tells nothing.
  void reply_ended() {
    std::lock_guard lock(mutex);
    ended = true;
    handler = nullptr;
  }
  void receiver_left() {
    std::function<void()> told;
    {
      std::lock_guard lock(mutex);
      if (ended || gone) return;
      gone = true;
      told = std::exchange(handler, nullptr);
    }
    if (told) told();
  }
  void watch(std::function<void()> next) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      if (!gone) {
        handler = std::move(next);
        return;
      }
    }
    if (next) next();
  }
  bool left() const {
    std::lock_guard lock(mutex);
    return gone;
  }

  mutable std::mutex mutex;
  bool ended = false;
  bool gone = false;
  std::function<void()> handler;
};

struct ReplySenderCore {
  ReplySenderCore(std::shared_ptr<ProxyReplyChannel> c, std::shared_ptr<ReceiverWatch> w)
      : channel(std::move(c)), watch(std::move(w)) {}
  ReplySenderCore(const ReplySenderCore&) = delete;
  ReplySenderCore& operator=(const ReplySenderCore&) = delete;

  // The last sender is gone: the receiver reads what is queued, then the end.
  ~ReplySenderCore() {
    if (!channel->is_open()) return;
    if (channel->try_send(end_of_reply(), ProxyReplyItem{})) return;
    if (!channel->is_open()) return;
    platform::runtime::spawn(channel->get_executor(), "proxy reply end", send_end_when_room(channel));
  }

  std::shared_ptr<ProxyReplyChannel> channel;
  std::shared_ptr<ReceiverWatch> watch;
};

}  // namespace detail

ProxyReplySender::ProxyReplySender(std::shared_ptr<ProxyReplyChannel> channel,
                                   std::shared_ptr<detail::ReceiverWatch> watch)
    : core_(std::make_shared<detail::ReplySenderCore>(std::move(channel), std::move(watch))) {}

bool ProxyReplySender::receiver_gone() const {
  return core_ && core_->watch->left();
}

void ProxyReplySender::on_receiver_gone(std::function<void()> handler) const {
  if (core_) core_->watch->watch(std::move(handler));
}

asio::awaitable<bool> ProxyReplySender::send(ProxyReplyItem item) const {
  const auto core = core_;
  if (!core) co_return false;
  const boost::system::error_code no_error;
  auto [ec] = co_await core->channel->async_send(no_error, std::move(item), kUseTuple);
  co_return !ec;
}

ProxyReplyReceiver& ProxyReplyReceiver::operator=(ProxyReplyReceiver&& other) noexcept {
  if (this != &other) {
    leave();
    channel_ = std::move(other.channel_);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

ProxyReplyReceiver::~ProxyReplyReceiver() {
  leave();
}

void ProxyReplyReceiver::leave() {
  if (channel_) channel_->close();
  if (watch_) watch_->receiver_left();
}

asio::awaitable<ProxyReplyWait> ProxyReplyReceiver::receive(std::chrono::milliseconds timeout) {
  if (!channel_) co_return ProxyReplyWait{};
  boost::system::error_code ec;
  ProxyReplyItem item;
  // An item already queued is taken at once, without a timer.
  const bool taken = channel_->try_receive([&](boost::system::error_code code, ProxyReplyItem queued) {
    ec = code;
    item = std::move(queued);
  });
  if (!taken) {
    // The first of the item and the deadline, as two plain operations of
    // one group: no coroutine of its own for either.
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    auto [order, received, next, expired] =
        co_await asio::experimental::make_parallel_group(channel_->async_receive(asio::deferred),
                                                         deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)expired;
    // The deadline came first, unless the item came in the same moment and
    // the receive was done before it could be cancelled: then it counts.
    if (order[0] == 1 && received == asio::experimental::error::channel_cancelled)
      co_return ProxyReplyWait{ProxyReplyWait::Outcome::timed_out, {}};
    ec = received;
    item = std::move(next);
  }
  if (ec) {
    // The end marker, or the wait cancelled (the client left): nothing more
    // is taken. Only the end marker is the reply's end.
    if (watch_ && ec == end_of_reply()) watch_->reply_ended();
    channel_->close();
    co_return ProxyReplyWait{};
  }
  co_return ProxyReplyWait{ProxyReplyWait::Outcome::item, std::move(item)};
}

ProxyReplyPair make_proxy_reply_channel(const asio::any_io_executor& executor) {
  auto channel = std::make_shared<ProxyReplyChannel>(executor, kProxyReplyCapacity);
  auto watch = std::make_shared<detail::ReceiverWatch>();
  return {ProxyReplySender(channel, watch), ProxyReplyReceiver(channel, std::move(watch))};
}

std::shared_ptr<ProxyCommandChannel> make_proxy_command_channel(const asio::any_io_executor& executor) {
  return std::make_shared<ProxyCommandChannel>(executor, kProxyCommandCapacity);
}

}  // namespace zurera
