/*
 * Shapes the data behind the cluster, swarm and peer routes into replies. Small functions copy the
 * wanted fields of a stored membership into a view, the json_record overloads tell the JSON layer
 * which member goes under which key, and the swarm list is joined by hand from pieces that are
 * JSON already.
 */
#include "api/network_views.hpp"

#include "api/client_views.hpp"
#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

// The list is taken by value, so the resets change this function's own copy. Everything else in a
// membership is passed on as it is: a new field of ClusterMembership that must not reach the page
// needs its own reset here.
ClusterListReply cluster_list_reply(std::vector<ClusterMembership> memberships) {
  for (auto& membership : memberships) {
    membership.room_secret.reset();
    membership.cluster_password.reset();
  }
  return ClusterListReply{std::move(memberships)};
}

ClusterMembershipView cluster_membership_view(const ClusterMembership& membership) {
  return {membership.cluster_id, membership.name, membership.visibility};
}

SwarmMembershipView swarm_membership_view(const SwarmMembership& membership) {
  return {membership.swarm_id, membership.name, membership.p2p_token};
}

std::string serialize_swarm_list(NetworkScope mode, const std::vector<SwarmStatusView>& swarms) {
  std::string out = R"({"p2p_mode":)";
  out += json::write(mode);
  out += R"(,"swarms":[)";
  for (std::size_t i = 0; i < swarms.size(); ++i) {
    // The comma goes before each view but the first, so two swarms give [A,B] and an empty list
    // gives [].
    if (i > 0) out += ',';
    serialize_swarm_status(out, swarms[i]);
  }
  out += "]}";
  return out;
}

const json::Record<ClusterListReply>& json_record(json::For<ClusterListReply>) {
  // Built on the first call and shared by later ones. C++ runs the initialiser of a function-local
  // static once even when several threads arrive together, and the returned reference stays valid
  // until the program exits.
  static const auto record =
      json::Record<ClusterListReply>("ClusterListReply").required("clusters", &ClusterListReply::clusters);
  return record;
}

const json::Record<ClusterMembershipView>& json_record(json::For<ClusterMembershipView>) {
  using V = ClusterMembershipView;
  // Each write_null belongs to the optional field just before it, so a field inserted between the
  // two would take over the setting.
  static const auto record = json::Record<V>("ClusterMembershipView")
                                 .required("cluster_id", &V::cluster_id)
                                 .optional("name", &V::name)
                                 .write_null()
                                 .optional("visibility", &V::visibility)
                                 .write_null();
  return record;
}

const json::Record<SwarmMembershipView>& json_record(json::For<SwarmMembershipView>) {
  using V = SwarmMembershipView;
  static const auto record = json::Record<V>("SwarmMembershipView")
                                 .required("swarm_id", &V::swarm_id)
                                 .optional("name", &V::name)
                                 .write_null()
                                 .required("p2p_token", &V::p2p_token);
  return record;
}

const json::Record<BlockedPeerList>& json_record(json::For<BlockedPeerList>) {
  static const auto record =
      json::Record<BlockedPeerList>("BlockedPeerList").required("peers", &BlockedPeerList::peers);
  return record;
}

const json::Record<PeerBlockView>& json_record(json::For<PeerBlockView>) {
  static const auto record = json::Record<PeerBlockView>("PeerBlockView")
                                 .required("peer_id", &PeerBlockView::peer_id)
                                 .required("blocked", &PeerBlockView::blocked);
  return record;
}

const json::Record<PeerReportView>& json_record(json::For<PeerReportView>) {
  static const auto record = json::Record<PeerReportView>("PeerReportView")
                                 .required("peer_id", &PeerReportView::peer_id)
                                 .required("reported", &PeerReportView::reported)
                                 .required("blocked_locally", &PeerReportView::blocked_locally);
  return record;
}

}  // namespace zurera
