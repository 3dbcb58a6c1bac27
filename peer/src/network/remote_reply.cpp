/*
 * Joins reply items in arrival order until the end marker, an error item, a silence or the size
 * limit stops it; text gathered before a failure is discarded.
 */
#include "network/remote_reply.hpp"

namespace zurera {

boost::asio::awaitable<Result<std::string>> collect_remote_reply(ProxyReplyReceiver& receiver,
                                                                 const RemoteLimits& limits) {
  std::string text;
  for (;;) {
    auto next = co_await receiver.receive(limits.reply_idle_timeout);
    switch (next.outcome) {
      case ProxyReplyWait::Outcome::ended:
        co_return text;
      case ProxyReplyWait::Outcome::timed_out:
        co_return fail(std::string(kRemoteReplyTimeoutText));
      case ProxyReplyWait::Outcome::item:
        break;
    }
    if (next.item.kind == ProxyReplyItem::Kind::error) co_return fail(std::move(next.item.text));
    // The held text never exceeds the limit, so the subtraction cannot wrap. With a limit of 10
    // and 8 held, 2 more bytes fit and 3 fail.
    if (next.item.text.size() > limits.whole_reply_bytes - text.size()) {
      co_return fail(std::string(kRemoteReplyTooLargeText));
    }
    text += next.item.text;
  }
}

}  // namespace zurera
