/*
 * Describes the lobby's reply to the JSON layer as one table of member names bound to
 * ClusterResponse fields. Only the id is required; what the lobby leaves out stays unset for the
 * code that builds a membership from it.
 */
#include "config/cluster_response.hpp"

#include "platform/json/json.hpp"

namespace zurera {

// The table is built on the first call and lives until the process ends, so callers may keep the
// reference.
const platform::json::Record<ClusterResponse>& json_record(platform::json::For<ClusterResponse>) {
  using R = ClusterResponse;
  // The array form may end after the name.
  static const auto record = platform::json::Record<R>("ClusterResponse")
                                 .required("cluster_id", &R::cluster_id)
                                 .alias("room_id")
                                 .optional("name", &R::name)
                                 .defaulted("visibility", &R::visibility)
                                 .defaulted("continent", &R::continent)
                                 .defaulted("require_e2ee", &R::require_e2ee)
                                 .defaulted("required_attestation_flags", &R::required_attestation_flags);
  return record;
}

}  // namespace zurera
