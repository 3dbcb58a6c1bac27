#include "network/peer_state.hpp"

namespace zurera {

void publish_local_catalog(PeerState& peer, const LocalCatalog& catalog) {
  std::lock_guard guard(peer.lock);
  peer.local_catalog = catalog;
}

}  // namespace zurera
