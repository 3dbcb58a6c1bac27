#pragma once
// The peer's location record, as it travels in catalogs and lobby messages.
#include <optional>
#include <string>

#include "platform/json/fwd.hpp"

namespace zurera {

struct PeerInfo {
  double lat = 0;
  double lon = 0;
  std::string asn;
  std::optional<std::string> city;
  std::optional<std::string> country;
  bool operator==(const PeerInfo&) const = default;
};

// Object, or an array of exactly the five members.
const platform::json::Record<PeerInfo>& json_record(platform::json::For<PeerInfo>);

// Appends {"lat":..,"lon":..,"asn":..} and city and country when present; a coordinate
// that is not finite is written as null.
void serialize_peer_info(const PeerInfo& info, std::string& out);

}  // namespace zurera
