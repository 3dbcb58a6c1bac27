#pragma once
// The parts of the client status that other subsystems keep: what the lobby
// sessions learnt (offers, model-start requests, cluster statuses) and the
// local model runs' status entries, turned into the status views.
#include <vector>

#include "model_runs/run_board.hpp"
#include "network/lobby_state.hpp"
#include "network/runtime_views.hpp"

namespace zurera {

// Adds the clusters' offers and model-start requests to those the swarm side
// published; the cluster statuses replace the ones built so far when the
// sessions have any.
void apply_lobby_record(const LobbyStatusRecord& record, RuntimeViews& views,
                        std::vector<ClusterStatusView>& clusters);

std::vector<LocalModelRunView> local_run_views(const std::vector<ModelRunView>& runs);

}  // namespace zurera
