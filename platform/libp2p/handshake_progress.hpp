#pragma once
// What a listener hears of a connection's set-up: called each time the remote
// completes a message that moves its handshake on (the multistream header, the
// protocol agreed, a Noise handshake message). A remote on a slow link moves
// on within each round trip; one that dribbles its bytes moves on never.
#include <functional>

namespace zurera::platform::libp2p {

using HandshakeProgress = std::function<void()>;

}  // namespace zurera::platform::libp2p
