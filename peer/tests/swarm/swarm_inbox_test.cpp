// The swarm node's inbox: items of a channel and of a drain come through a
// smaller queue whole and in their order, whether they were there before the
// inbox looked (taken at once) or came while it waited; a source that ends
// ends only itself, and closing the inbox ends every pump.
#include "swarm/swarm_inbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <thread>

#include "platform/runtime/runtime.hpp"

namespace zurera {
namespace {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

TEST(SwarmInbox, ItemsOfEverySourceComeInTheirOrderAndClosingEndsThePumps) {
  platform::runtime::Runtime runtime{2};
  const auto executor = runtime.executor();
  auto channel = std::make_shared<Channel>(executor, 64);
  auto polled = std::make_shared<std::deque<int>>();
  // Items there before the inbox starts: each source's first ones are taken without a wait.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(channel->try_send(boost::system::error_code(), i));
  for (int i = 0; i < 20; ++i) polled->push_back(1000 + i);

  std::weak_ptr<SwarmInbox<int>> left;
  auto run = [&]() -> asio::awaitable<std::vector<int>> {
    auto inbox = std::make_shared<SwarmInbox<int>>(executor, 4);
    left = inbox;
    inbox->forward("channel", channel, [](int v) { return v; });
    std::function<void()> ring;
    inbox->drain(
        "polled",
        [polled]() -> std::optional<int> {
          if (polled->empty()) return std::nullopt;
          const int v = polled->front();
          polled->pop_front();
          return v;
        },
        [&](std::function<void()> bell) { ring = std::move(bell); });
    // Queues one item for the drain, on the inbox's loop, and rings.
    auto queue_polled = [&](int v) {
      asio::post(executor, [&, v] {
        polled->push_back(v);
        ring();
      });
    };
    std::vector<int> got;
    // The rest comes from another loop while the inbox waits.
    asio::co_spawn(
        runtime.loop(1).get_executor(),
        [&]() -> asio::awaitable<void> {
          asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
          co_await pause.async_wait(asio::use_awaitable);
          const boost::system::error_code none;
          for (int i = 20; i < 40; ++i) co_await channel->async_send(none, i, asio::use_awaitable);
          for (int i = 20; i < 40; ++i) queue_polled(1000 + i);
        },
        asio::detached);
    while (got.size() < 80) {
      auto item = co_await inbox->next();
      if (!item) break;
      got.push_back(*item);
    }
    // A source that closes ends its own forwarding, not the inbox.
    channel->close();
    queue_polled(2000);
    const auto after = co_await inbox->next();
    EXPECT_EQ(after, std::optional<int>(2000));
    inbox->close();
    EXPECT_FALSE(co_await inbox->next());
    co_return got;
  };
  const std::vector<int> got = runtime.block_on(run());
  ASSERT_EQ(got.size(), 80u);
  std::vector<int> from_channel;
  std::vector<int> from_pump;
  for (const int v : got) (v < 1000 ? from_channel : from_pump).push_back(v);
  ASSERT_EQ(from_channel.size(), 40u);
  ASSERT_EQ(from_pump.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(from_channel[i], i);
    EXPECT_EQ(from_pump[i], 1000 + i);
  }
  // Every pump has let go of the inbox: the drain that slept when the inbox
  // closed woke and ended.
  for (int i = 0; i < 200 && !left.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(left.expired());
}

}  // namespace
}  // namespace zurera
