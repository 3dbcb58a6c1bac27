#pragma once
// Turning a TCP connection into a libp2p connection: multistream-select
// "/noise", the Noise handshake, multistream-select "/yamux/1.0.0", a Yamux
// session (not started yet).
#include <chrono>
#include <memory>
#include <optional>

#include "platform/crypto/x25519.hpp"
#include "platform/libp2p/handshake_progress.hpp"
#include "platform/libp2p/identity.hpp"
#include "platform/libp2p/tcp_transport.hpp"
#include "platform/libp2p/yamux_session.hpp"

namespace zurera::platform::libp2p {

inline constexpr std::string_view kYamuxProtocolId = "/yamux/1.0.0";

struct UpgradedConnection {
  std::shared_ptr<YamuxSession> session;
  PeerId remote_peer;
  Multiaddr remote_address;
};

Task<IoResult<UpgradedConnection>> upgrade_outbound(std::unique_ptr<TcpStream> tcp, const Keypair& identity,
                                                    const crypto::X25519KeyPair& noise_static,
                                                    std::optional<PeerId> expected_peer, YamuxConfig yamux);
// Each step (agreeing on Noise, the Noise handshake, agreeing on Yamux) must
// end within `step_timeout`, else the connection is reset and the set-up
// fails with Errc::kTimeout. `progress` hears each message of the dialer that
// moves the set-up on: the multistream header and the protocol agreed in the
// first and last steps, each Noise handshake message in the second.
Task<IoResult<UpgradedConnection>> upgrade_inbound(std::unique_ptr<TcpStream> tcp, const Keypair& identity,
                                                   const crypto::X25519KeyPair& noise_static,
                                                   YamuxConfig yamux,
                                                   std::chrono::steady_clock::duration step_timeout,
                                                   HandshakeProgress progress);

}  // namespace zurera::platform::libp2p
