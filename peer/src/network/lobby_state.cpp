/*
 * Copies four fields within one with() call, so they belong to one moment.
 */
#include "network/lobby_state.hpp"

namespace zurera {

LobbyStatusRecord LobbyState::status_record() {
  return with([](Data& s) {
    return LobbyStatusRecord{s.gpu_host, s.local_models, s.local_model_collisions, s.cluster_statuses};
  });
}

}  // namespace zurera
