#pragma once
// The swarm manager as the main run starts it: its node context built from
// the shared state, its proxy-command queue published in the peer state.
#include "peer_core/manager_slots.hpp"

namespace zurera {

ManagerBody state_swarm_manager_body();

}  // namespace zurera
