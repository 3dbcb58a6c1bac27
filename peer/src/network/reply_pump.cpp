/*
 * Moves queued items into the bounded reply channel from one task, which sleeps on a timer that
 * push and close cancel to wake it. Closing lets the queue drain before the sender is released.
 */
#include "network/reply_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/spawn.hpp"

namespace zurera {

boost::asio::awaitable<void> run_reply_pump(std::shared_ptr<ReplyPump> pump) {
  namespace asio = boost::asio;
  for (;;) {
    while (!pump->items.empty()) {
      ProxyReplyItem item = std::move(pump->items.front());
      pump->items.pop_front();
      co_await pump->reply.send(std::move(item));  // a local client that left: dropped
    }
    // Checked only with the queue empty, so items pushed before the close still go out.
    if (pump->closed) {
      pump->reply.reset();
      co_return;
    }
    pump->signal.expires_at(std::chrono::steady_clock::time_point::max());
    co_await pump->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::shared_ptr<ReplyPump> start_reply_pump(boost::asio::any_io_executor executor, ProxyReplySender sender,
                                            const char* task_name) {
  auto pump = std::make_shared<ReplyPump>(executor, std::move(sender));
  // The handler is held by state that the pump's own sender keeps alive; a strong pointer here
  // would form a cycle.
  pump->reply.on_receiver_gone([weak = std::weak_ptr<ReplyPump>(pump), executor] {
    boost::asio::post(executor, [weak] {
      if (auto gone = weak.lock()) gone->client_left();
    });
  });
  platform::runtime::spawn(executor, task_name, run_reply_pump(pump));
  return pump;
}

}  // namespace zurera
