#pragma once
// The status reply: before it copies anything it refreshes the swarm views,
// the credit balance and the lobby flag (the two lobby calls side by side, so
// the reply waits at most the longer of their time-outs) and the blocked flags
// of the connections; then it snapshots the configuration and the runtime
// state. It never fails: a lobby or store failure only leaves a value stale or false.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/api_context.hpp"
#include "api/client_views.hpp"

namespace zurera {

// "http://{bind}:{port}", with a wildcard bind address shown as 127.0.0.1.
std::string client_url(std::string_view bind_address, std::uint16_t port);

// Scheme by the lobby's TLS choice, "://", the normalised host:port.
std::string lobby_api_url(std::string_view lobby_host);

struct NetworkFlags {
  bool paused = false;        // some membership is connected and none of the connected ones accepts jobs
  bool disconnected = false;  // no membership is connected (also: none at all)
};
// An unset connected or accepting_jobs counts as true.
NetworkFlags network_flags(const ClientConfig& config);

// GET {lobby}/api/public/services/{service id}/credits; on success the balance
// goes into the peer state. A service id that is not a UUID sends nothing.
boost::asio::awaitable<void> refresh_credit_balance(platform::http::Client http,
                                                    std::shared_ptr<PeerState> peer_state,
                                                    std::string lobby_host);

// The status from what the peer knows now. It never waits on the lobby: the
// lobby's reachability and the credit balance are asked beside the reply (one
// look at a time), and a later status shows what the look found.
boost::asio::awaitable<ClientStatusView> build_client_status(const ClientApiContext& context);

}  // namespace zurera
