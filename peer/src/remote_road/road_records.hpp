#pragma once
// The accounting of a remote request at its end, on either side: the
// transaction of a finished request (role "provider" or "consumer", the other
// side as counterparty) and, in a cluster, the usage report to the lobby on
// the cluster's session. Handed off: a short task of its own writes them,
// nothing on a request's road waits for it.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "remote_road/road_context.hpp"
#include "tx_db/token_usage.hpp"

namespace zurera {

struct RoadRecord {
  std::string req_id;
  std::string role;  // "provider" or "consumer"
  RoadNetwork network = RoadNetwork::swarm;
  std::string network_id;
  std::string own_peer_id;
  std::string remote_peer_id;
  std::string model;
  std::string path;
  TokenUsage usage;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t duration_ms = 0;
};

void hand_off_record(const RoadContext& ctx, const boost::asio::any_io_executor& executor, RoadRecord record);

// Whole milliseconds since `since`.
std::uint64_t road_elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace zurera
