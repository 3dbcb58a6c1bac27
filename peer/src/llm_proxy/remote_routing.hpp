#pragma once
// Hands a request for a model that no attached server holds to the peer
// network: picks the swarm or cluster that the network catalogue names for the
// model under the configured scope, queues a ProxyCommand with a fresh reply
// channel on that manager's command channel and returns the receiving end.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "llm_proxy/proxy_context.hpp"
#include "network/proxy_command.hpp"
#include "network/proxy_limits.hpp"
#include "platform/core/result.hpp"

namespace zurera {

inline constexpr std::string_view kRouteFailedText = "Failed to route remote proxy request";

// Fails with "No network advertises model {} for p2p_mode {}" (followed by
// "; " and the attached servers that have not answered yet or do not answer,
// when there are any: unready_servers_text), or with
// "Failed to route remote proxy request" when the manager does not run (its
// channel is missing or closed, or it takes no command within the queue time-out).
boost::asio::awaitable<Result<ProxyReplyReceiver>> route_remote_proxy_request(std::string path,
                                                                              nlohmann::json body,
                                                                              const ProxyContext& state,
                                                                              std::string model,
                                                                              const RemoteLimits& limits);

}  // namespace zurera
