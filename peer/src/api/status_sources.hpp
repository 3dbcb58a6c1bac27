#pragma once
// The parts of the client status that the lobby sessions keep: the cluster
// statuses, when the sessions have any.
#include <vector>

#include "network/lobby_state.hpp"

namespace zurera {

// The cluster statuses of the sessions replace the ones built so far when
// the sessions have any.
void apply_lobby_record(const LobbyStatusRecord& record, std::vector<ClusterStatusView>& clusters);

}  // namespace zurera
