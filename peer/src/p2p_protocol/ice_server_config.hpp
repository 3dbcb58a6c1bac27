#pragma once
// One ICE (STUN or TURN) server as the lobby and ZURERA_ICE_SERVERS give it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/json/fwd.hpp"

namespace zurera {

struct IceServerConfig {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const IceServerConfig&) const = default;
};

// Object, or an array of urls and optionally username and credential.
const platform::json::Record<IceServerConfig>& json_record(platform::json::For<IceServerConfig>);

void serialize_ice_server_list(const std::vector<IceServerConfig>& list, std::string& out);

// Reads a whole text holding one JSON array of records (ZURERA_ICE_SERVERS, lobby replies).
Result<std::vector<IceServerConfig>> read_ice_server_list(std::string_view text);

}  // namespace zurera
