/*
 * Maps ICE server entries to and from JSON: the record table names the members, and the two list
 * functions apply it to each element of a vector.
 */
#include "p2p_protocol/ice_server_config.hpp"

#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

const json::Record<IceServerConfig>& json_record(json::For<IceServerConfig>) {
  static const auto record = json::Record<IceServerConfig>("IceServerConfig")
                                 .required("urls", &IceServerConfig::urls)
                                 .defaulted("username", &IceServerConfig::username)
                                 .defaulted("credential", &IceServerConfig::credential);
  return record;
}

void serialize_ice_server_list(const std::vector<IceServerConfig>& list, std::string& out) {
  json::write(out, list);
}

// Text that does not parse or lacks urls in an entry comes back as an error Result.
Result<std::vector<IceServerConfig>> read_ice_server_list(std::string_view text) {
  return json::read<std::vector<IceServerConfig>>(text);
}

}  // namespace zurera
