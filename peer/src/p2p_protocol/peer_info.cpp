#include "p2p_protocol/peer_info.hpp"

#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

// city and country are optional in the object form but must stand in the array form.
const json::Record<PeerInfo>& json_record(json::For<PeerInfo>) {
  static const auto record = json::Record<PeerInfo>("PeerInfo")
                                 .required("lat", &PeerInfo::lat)
                                 .required("lon", &PeerInfo::lon)
                                 .required("asn", &PeerInfo::asn)
                                 .optional("city", &PeerInfo::city)
                                 .optional("country", &PeerInfo::country);
  return record;
}

void serialize_peer_info(const PeerInfo& info, std::string& out) {
  json::write(out, info);
}

}  // namespace zurera
