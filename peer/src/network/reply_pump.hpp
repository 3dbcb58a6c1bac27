#pragma once
// Reply items on their way to a waiting local request. A pump task of its own
// hands them to the reply channel, so a slow local client never holds up the
// transport that receives the reply (a swarm node, a data channel). A pump
// belongs to the executor it was made with: push, close and when_client_gone
// are called there, and the client's going is told there.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "network/proxy_command.hpp"

namespace zurera {

struct ReplyPump {
  explicit ReplyPump(boost::asio::any_io_executor executor, ProxyReplySender sender)
      : reply(std::move(sender)), signal(std::move(executor)) {
    signal.expires_at(std::chrono::steady_clock::time_point::max());
  }
  void push(ProxyReplyItem item) {
    items.push_back(std::move(item));
    signal.cancel();
  }
  // Nothing more comes: the reply ends once the queued items are handed over.
  void close() {
    closed = true;
    signal.cancel();
  }
  // `handler` runs once the local client has gone before the reply's end
  // (at once when it already has): the transport then ends its request. A
  // later call replaces an earlier handler.
  void when_client_gone(std::function<void()> handler) {
    if (client_gone) {
      if (handler) handler();
      return;
    }
    on_client_gone = std::move(handler);
  }
  // The local client went (the reply channel's receiving end, before the end).
  void client_left() {
    if (client_gone) return;
    client_gone = true;
    if (auto handler = std::exchange(on_client_gone, nullptr)) handler();
  }
  ProxyReplySender reply;
  std::deque<ProxyReplyItem> items;
  bool closed = false;
  bool client_gone = false;
  std::function<void()> on_client_gone;
  boost::asio::steady_timer signal;
};

// Hands the queued items over in order (an item the local client no longer
// takes is dropped) and ends the reply once the pump is closed and empty.
boost::asio::awaitable<void> run_reply_pump(std::shared_ptr<ReplyPump> pump);

// A pump on `executor` with its task started; it hears of the local client's
// going (ProxyReplySender::on_receiver_gone) on `executor`.
std::shared_ptr<ReplyPump> start_reply_pump(boost::asio::any_io_executor executor, ProxyReplySender sender,
                                            const char* task_name);

}  // namespace zurera
