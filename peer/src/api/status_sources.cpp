/*
 * Copies the record's cluster statuses over the built list; an empty record changes nothing.
 */
#include "api/status_sources.hpp"

namespace zurera {

void apply_lobby_record(const LobbyStatusRecord& record, std::vector<ClusterStatusView>& clusters) {
  if (!record.cluster_statuses.empty()) clusters = record.cluster_statuses;
}

}  // namespace zurera
