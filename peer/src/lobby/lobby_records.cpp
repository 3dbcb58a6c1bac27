/*
 * Maps the lobby's JSON replies to structs and reads the ICE server list from the environment.
 * Each json_record overload describes one struct as a table of keys and members, and the read
 * functions hand a body to the generic JSON reader for the matching type. The environment path
 * uses a separate list reader and strips the offending value from its error before printing it.
 */
#include "lobby/lobby_records.hpp"

#include "platform/core/console.hpp"
#include "platform/core/env.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

// The For argument selects the overload for a type. The table is a function-local static: built
// once at the first call, with thread-safe initialisation, and valid by reference for the rest of
// the process.
const json::Record<RegisterPeerResponse>& json_record(json::For<RegisterPeerResponse>) {
  using R = RegisterPeerResponse;
  // The order of the entries is also the order of the values in the array form, so moving a line
  // changes which arrays read correctly. The defaulted entry comes last, which is what lets an
  // array stop after four values.
  static const auto record = json::Record<R>("RegisterPeerResponse")
                                 .required("peer_id", &R::peer_id)
                                 .required("service_id", &R::service_id)
                                 .required("service_name", &R::service_name)
                                 .required("credit_balance", &R::credit_balance)
                                 .defaulted("ice_servers", &R::ice_servers);
  return record;
}

const json::Record<LobbyConfigResponse>& json_record(json::For<LobbyConfigResponse>) {
  static const auto record = json::Record<LobbyConfigResponse>("LobbyConfigResponse")
                                 .required("peer_registration", &LobbyConfigResponse::peer_registration);
  return record;
}

const json::Record<IceServersResponse>& json_record(json::For<IceServersResponse>) {
  static const auto record = json::Record<IceServersResponse>("IceServersResponse")
                                 .required("ice_servers", &IceServersResponse::ice_servers);
  return record;
}

const json::Record<BootnodesResponse>& json_record(json::For<BootnodesResponse>) {
  static const auto record = json::Record<BootnodesResponse>("BootnodesResponse")
                                 .required("bootnodes", &BootnodesResponse::bootnodes);
  return record;
}

// Describes the element type of PresencePeersResponse::peers; it has no body reader of its own
// here.
const json::Record<PresencePeer>& json_record(json::For<PresencePeer>) {
  static const auto record = json::Record<PresencePeer>("PresencePeer")
                                 .required("peer_id", &PresencePeer::peer_id)
                                 .required("listen_addrs", &PresencePeer::listen_addrs);
  return record;
}

const json::Record<PresencePeersResponse>& json_record(json::For<PresencePeersResponse>) {
  static const auto record = json::Record<PresencePeersResponse>("PresencePeersResponse")
                                 .required("peers", &PresencePeersResponse::peers);
  return record;
}

const json::Record<ServiceCreditsResponse>& json_record(json::For<ServiceCreditsResponse>) {
  static const auto record = json::Record<ServiceCreditsResponse>("ServiceCreditsResponse")
                                 .required("service_id", &ServiceCreditsResponse::service_id)
                                 .required("balance", &ServiceCreditsResponse::balance);
  return record;
}

const json::Record<ClusterListView>& json_record(json::For<ClusterListView>) {
  using R = ClusterListView;
  // alias belongs to the entry just before it, so room_id fills cluster_id. Unlike a defaulted
  // entry, an optional one still takes its place in the array form.
  static const auto record = json::Record<R>("ClusterListView")
                                 .required("cluster_id", &R::cluster_id)
                                 .alias("room_id")
                                 .optional("name", &R::name)
                                 .required("visibility", &R::visibility)
                                 .optional("continent", &R::continent)
                                 .required("password_protected", &R::password_protected)
                                 .required("required_attestation_flags", &R::required_attestation_flags);
  return record;
}

Result<RegisterPeerResponse> read_register_peer_response(std::string_view body) {
  return json::read<RegisterPeerResponse>(body);
}

Result<LobbyConfigResponse> read_lobby_config_response(std::string_view body) {
  return json::read<LobbyConfigResponse>(body);
}

Result<IceServersResponse> read_ice_servers_response(std::string_view body) {
  return json::read<IceServersResponse>(body);
}

Result<BootnodesResponse> read_bootnodes_response(std::string_view body) {
  return json::read<BootnodesResponse>(body);
}

Result<PresencePeersResponse> read_presence_peers_response(std::string_view body) {
  return json::read<PresencePeersResponse>(body);
}

Result<ServiceCreditsResponse> read_service_credits_response(std::string_view body) {
  return json::read<ServiceCreditsResponse>(body);
}

// The body is a bare JSON array, so the vector is read directly, with no wrapping record.
Result<std::vector<ClusterListView>> read_cluster_list(std::string_view body) {
  return json::read<std::vector<ClusterListView>>(body);
}

// Keeps the lead, the kind and the expected part, and drops what lies between. In "invalid type:
// integer `5`, expected a string" the lead is 14 characters and the expected part starts at 25, so
// found is "integer `5`"; cutting at the backtick and trimming the space leaves "integer".
std::string without_found_value(std::string message) {
  for (std::string_view lead : {"invalid type: ", "invalid value: "}) {
    // Messages with neither lead, such as syntax errors, leave the loop and are returned
    // unchanged.
    if (!message.starts_with(lead)) continue;
    // The expected part never holds the phrase; a found string may.
    const auto expected = message.rfind(", expected ");
    // The second test keeps the length subtraction below from wrapping around, as both operands
    // are unsigned.
    if (expected == std::string::npos || expected < lead.size()) return message;
    const std::string_view found(message.data() + lead.size(), expected - lead.size());
    // The value starts at the first backtick or double quote. With neither, as in "invalid type:
    // null, expected a string", there is nothing to cut.
    const auto value = found.find_first_of("`\"");
    if (value == std::string_view::npos) return message;
    std::string kind(found.substr(0, value));
    while (kind.ends_with(' ')) kind.pop_back();
    return std::string(lead) + kind + message.substr(expected);
  }
  return message;
}

std::vector<IceServerConfig> ice_servers_from_env() {
  auto value = platform::core::env_var("ZURERA_ICE_SERVERS");
  // Unset and blank are the normal case without configuration, so they return before the reader
  // could report an error.
  if (!value || platform::core::is_blank(*value)) return {};
  auto servers = read_ice_server_list(*value);
  if (!servers) {
    platform::core::console::err("⚠️ ZURERA_ICE_SERVERS JSON parse failed: " +
                                 without_found_value(servers.error()));
    // A value that does not read is not fatal: the caller gets the same empty list as for an unset
    // variable.
    return {};
  }
  return std::move(*servers);
}

}  // namespace zurera
