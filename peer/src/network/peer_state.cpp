/*
 * Publishes a catalogue by copying it whole while the record is locked.
 */
#include "network/peer_state.hpp"

namespace zurera {

void publish_local_catalog(PeerState& peer, const LocalCatalog& catalog) {
  peer.with([&](PeerStateRecord& locked) { locked.local_catalog = catalog; });
}

}  // namespace zurera
