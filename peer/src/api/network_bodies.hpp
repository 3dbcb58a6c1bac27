#pragma once
// The request bodies of the cluster, swarm, network and peer routes, read by
// read_json_body (the block and report routes by read_optional_json_body).
// Each may also come as an array of its values in declaration order; the
// comment of each says which leading values that array must hold.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/fwd.hpp"

namespace zurera {

// POST /api/client/clusters/create. Array: the first value.
struct CreateClusterBody {
  std::optional<std::string> name;
  std::optional<std::string> visibility;
  std::optional<std::string> password;
  std::optional<std::uint64_t> required_attestation_flags;
};

// POST /api/client/clusters/join. Array: the first two values.
struct JoinClusterBody {
  std::optional<std::string> cluster_id;
  std::optional<std::string> name;
  std::optional<std::string> password;
};

// Maintenance of one membership, or of all (pause-all). Array: the one value.
struct MaintenanceBody {
  bool enabled = false;
};

// POST /api/client/swarms. Array: both values.
struct CreateSwarmBody {
  std::optional<std::string> name;
  std::optional<std::string> p2p_token;
};

// POST /api/client/swarms/join. Array: the first two values.
struct JoinSwarmBody {
  std::string p2p_token;
  std::optional<std::string> name;
  std::vector<std::string> bootnodes;
};

// A membership's daily window; only the given values change. Array: all three.
struct ScheduleBody {
  std::optional<bool> enabled;
  std::optional<std::string> start;
  std::optional<std::string> end;
};

// POST /api/client/peers/:peer_id/block and .../report. Array: may be empty.
struct BlockPeerBody {
  std::optional<std::string> reason;
};
struct ReportPeerBody {
  std::optional<std::string> reason;
};

const platform::json::Record<CreateClusterBody>& json_record(platform::json::For<CreateClusterBody>);
const platform::json::Record<JoinClusterBody>& json_record(platform::json::For<JoinClusterBody>);
const platform::json::Record<MaintenanceBody>& json_record(platform::json::For<MaintenanceBody>);
const platform::json::Record<CreateSwarmBody>& json_record(platform::json::For<CreateSwarmBody>);
const platform::json::Record<JoinSwarmBody>& json_record(platform::json::For<JoinSwarmBody>);
const platform::json::Record<ScheduleBody>& json_record(platform::json::For<ScheduleBody>);
const platform::json::Record<BlockPeerBody>& json_record(platform::json::For<BlockPeerBody>);
const platform::json::Record<ReportPeerBody>& json_record(platform::json::For<ReportPeerBody>);

}  // namespace zurera
