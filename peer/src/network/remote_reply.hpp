#pragma once
// A whole (not streamed) reply from the peer network, collected from its reply
// channel: every text chunk joined, the first error item ends it.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "network/proxy_command.hpp"
#include "network/proxy_limits.hpp"
#include "platform/core/result.hpp"

namespace zurera {

// The joined text once every sender is gone; the error item's text; or a
// failure when the peer stays silent past the idle time-out or the text grows
// past the whole-reply limit.
boost::asio::awaitable<Result<std::string>> collect_remote_reply(ProxyReplyReceiver& receiver,
                                                                 const RemoteLimits& limits);

}  // namespace zurera
