#pragma once
// The connection table: every open peer connection of the managers, keyed by
// a text of the owning manager's choice. The managers add their own members to
// the record; the status views count entries by network and direction.
#include <optional>
#include <string>
#include <unordered_map>

namespace zurera {

enum class ConnectionDirection { outbound, inbound };

struct ConnectionRecord {
  std::optional<std::string> cluster_id;
  std::optional<std::string> swarm_id;
  ConnectionDirection direction = ConnectionDirection::outbound;
};

using ConnectionTable = std::unordered_map<std::string, ConnectionRecord>;

}  // namespace zurera
