#pragma once
// The records the lobby's replies are read into: registration, network
// configuration, ICE servers, bootnodes, swarm presence, service credits and
// the signed cluster list. Every one reads from one whole reply body (white
// space around the value allowed) as an object or as an array of its values in
// declaration order; undeclared keys are skipped, a declared key given twice or
// a required key missing fails, integers take no fraction or exponent.
// (ClusterResponse and TransactionView have headers of their own.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p_protocol/ice_server_config.hpp"
#include "platform/core/result.hpp"
#include "platform/json/fwd.hpp"
#include "platform/json/uuid.hpp"

namespace zurera {

// POST /api/peers/register. The array form may end before ice_servers.
struct RegisterPeerResponse {
  platform::json::Uuid peer_id;
  platform::json::Uuid service_id;
  std::string service_name;
  std::int64_t credit_balance = 0;
  std::optional<std::vector<IceServerConfig>> ice_servers;  // absent or null: none

  bool operator==(const RegisterPeerResponse&) const = default;
};

// GET /api/public/config. "register", "invitation" and "invite_only" are the
// modes the peer acts on; any text reads.
struct LobbyConfigResponse {
  std::string peer_registration;

  bool operator==(const LobbyConfigResponse&) const = default;
};

// GET /api/webrtc/ice-servers (signed) and GET /api/public/webrtc/ice-servers.
struct IceServersResponse {
  std::vector<IceServerConfig> ice_servers;

  bool operator==(const IceServersResponse&) const = default;
};

// GET /api/public/p2p/bootnodes: multiaddr texts.
struct BootnodesResponse {
  std::vector<std::string> bootnodes;

  bool operator==(const BootnodesResponse&) const = default;
};

// One element of GET /api/public/p2p/swarm/peers; the peer id is plain text.
struct PresencePeer {
  std::string peer_id;
  std::vector<std::string> listen_addrs;

  bool operator==(const PresencePeer&) const = default;
};

struct PresencePeersResponse {
  std::vector<PresencePeer> peers;

  bool operator==(const PresencePeersResponse&) const = default;
};

// GET /api/public/services/{service_id}/credits.
struct ServiceCreditsResponse {
  platform::json::Uuid service_id;
  std::int64_t balance = 0;

  bool operator==(const ServiceCreditsResponse&) const = default;
};

// One element of the signed GET /api/clusters list; "room_id" is read as
// cluster_id. The array form needs all six values.
struct ClusterListView {
  platform::json::Uuid cluster_id;
  std::optional<std::string> name;
  std::string visibility;
  std::optional<std::string> continent;
  bool password_protected = false;
  std::uint64_t required_attestation_flags = 0;

  bool operator==(const ClusterListView&) const = default;
};

const platform::json::Record<RegisterPeerResponse>& json_record(platform::json::For<RegisterPeerResponse>);
const platform::json::Record<LobbyConfigResponse>& json_record(platform::json::For<LobbyConfigResponse>);
const platform::json::Record<IceServersResponse>& json_record(platform::json::For<IceServersResponse>);
const platform::json::Record<BootnodesResponse>& json_record(platform::json::For<BootnodesResponse>);
const platform::json::Record<PresencePeer>& json_record(platform::json::For<PresencePeer>);
const platform::json::Record<PresencePeersResponse>& json_record(platform::json::For<PresencePeersResponse>);
const platform::json::Record<ServiceCreditsResponse>& json_record(
    platform::json::For<ServiceCreditsResponse>);
const platform::json::Record<ClusterListView>& json_record(platform::json::For<ClusterListView>);

// The readers of whole reply bodies; the error is the JSON reader's text with
// its line and column. A list fails whole at its first bad element.
Result<RegisterPeerResponse> read_register_peer_response(std::string_view body);
Result<LobbyConfigResponse> read_lobby_config_response(std::string_view body);
Result<IceServersResponse> read_ice_servers_response(std::string_view body);
Result<BootnodesResponse> read_bootnodes_response(std::string_view body);
Result<PresencePeersResponse> read_presence_peers_response(std::string_view body);
Result<ServiceCreditsResponse> read_service_credits_response(std::string_view body);
Result<std::vector<ClusterListView>> read_cluster_list(std::string_view body);

// ZURERA_ICE_SERVERS: a JSON array of ICE server entries. Unset or blank: no
// entries. A value that does not read: the warning "⚠️ ZURERA_ICE_SERVERS
// JSON parse failed: {}" on standard error, and no entries. The warning names
// the kind of a value the reader did not expect but never the value itself,
// which may be a TURN credential.
std::vector<IceServerConfig> ice_servers_from_env();

// A reader's message without the value it names ("invalid type: integer
// `5`, expected a string" -> "invalid type: integer, expected a string").
std::string without_found_value(std::string message);

}  // namespace zurera
