#include "network/proxy_command.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

struct ReplySenderCore {
  explicit ReplySenderCore(std::shared_ptr<ProxyReplyChannel> c) : channel(std::move(c)) {}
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
};

}  // namespace detail

ProxyReplySender::ProxyReplySender(std::shared_ptr<ProxyReplyChannel> channel)
    : core_(std::make_shared<detail::ReplySenderCore>(std::move(channel))) {}

asio::awaitable<bool> ProxyReplySender::send(ProxyReplyItem item) const {
  const auto core = core_;
  if (!core) co_return false;
  const boost::system::error_code no_error;
  auto [ec] = co_await core->channel->async_send(no_error, std::move(item), kUseTuple);
  co_return !ec;
}

ProxyReplyReceiver& ProxyReplyReceiver::operator=(ProxyReplyReceiver&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ProxyReplyReceiver::~ProxyReplyReceiver() {
  if (channel_) channel_->close();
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
    // The end marker (or a close): nothing more can come.
    channel_->close();
    co_return ProxyReplyWait{};
  }
  co_return ProxyReplyWait{ProxyReplyWait::Outcome::item, std::move(item)};
}

ProxyReplyPair make_proxy_reply_channel(const asio::any_io_executor& executor) {
  auto channel = std::make_shared<ProxyReplyChannel>(executor, kProxyReplyCapacity);
  return {ProxyReplySender(channel), ProxyReplyReceiver(channel)};
}

std::shared_ptr<ProxyCommandChannel> make_proxy_command_channel(const asio::any_io_executor& executor) {
  return std::make_shared<ProxyCommandChannel>(executor, kProxyCommandCapacity);
}

}  // namespace zurera
