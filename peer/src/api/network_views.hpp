#pragma once
// The replies of the cluster, swarm and peer routes in their JSON forms.
#include <string>
#include <vector>

#include "config/client_config.hpp"
#include "network/status_views.hpp"
#include "platform/json/fwd.hpp"
#include "tx_db/records.hpp"

namespace zurera {

// GET /api/client/clusters: the memberships as stored, without their room
// secrets and cluster passwords (the page never needs them, and a reply is
// no place for a secret).
struct ClusterListReply {
  std::vector<ClusterMembership> clusters;
};

// The membership a create or join stored.
struct ClusterMembershipView {
  std::string cluster_id;
  std::optional<std::string> name;
  std::optional<std::string> visibility;
};

struct SwarmMembershipView {
  std::string swarm_id;
  std::optional<std::string> name;
  std::string p2p_token;
};

struct BlockedPeerList {
  std::vector<BlockedPeerRecord> peers;
};

struct PeerBlockView {
  std::string peer_id;
  bool blocked = false;
};

struct PeerReportView {
  std::string peer_id;
  bool reported = true;
  bool blocked_locally = true;
};

ClusterListReply cluster_list_reply(std::vector<ClusterMembership> memberships);
ClusterMembershipView cluster_membership_view(const ClusterMembership& membership);
SwarmMembershipView swarm_membership_view(const SwarmMembership& membership);

// {"p2p_mode": ..., "swarms": [swarm status views]}
std::string serialize_swarm_list(NetworkScope mode, const std::vector<SwarmStatusView>& swarms);

const platform::json::Record<ClusterListReply>& json_record(platform::json::For<ClusterListReply>);
const platform::json::Record<ClusterMembershipView>& json_record(platform::json::For<ClusterMembershipView>);
const platform::json::Record<SwarmMembershipView>& json_record(platform::json::For<SwarmMembershipView>);
const platform::json::Record<BlockedPeerList>& json_record(platform::json::For<BlockedPeerList>);
const platform::json::Record<PeerBlockView>& json_record(platform::json::For<PeerBlockView>);
const platform::json::Record<PeerReportView>& json_record(platform::json::For<PeerReportView>);

}  // namespace zurera
