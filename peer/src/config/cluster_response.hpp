#pragma once
// The lobby's reply to a cluster join or creation.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/fwd.hpp"
#include "platform/json/uuid.hpp"

namespace zurera {

struct ClusterResponse {
  platform::json::Uuid cluster_id;  // also read under "room_id"
  std::optional<std::string> name;
  std::optional<std::string> visibility;
  std::optional<std::string> continent;
  std::optional<bool> require_e2ee;
  std::optional<std::uint64_t> required_attestation_flags;

  bool operator==(const ClusterResponse&) const = default;
};

const platform::json::Record<ClusterResponse>& json_record(platform::json::For<ClusterResponse>);

}  // namespace zurera
