#include "platform/libp2p/upgrade.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/libp2p/multistream.hpp"
#include "platform/libp2p/noise_stream.hpp"

namespace zurera::platform::libp2p {
namespace {

// The dialer proposes, the listener answers; both agree on `protocol` or fail.
Task<IoResult<std::string>> agree_on(Stream& stream, bool outbound, std::string_view protocol) {
  const std::vector<std::string> protocols(1, std::string(protocol));
  if (outbound) co_return co_await multistream_select(stream, protocols);
  co_return co_await multistream_listen(stream, protocols);
}

Task<IoResult<UpgradedConnection>> upgrade(std::unique_ptr<TcpStream> tcp, bool outbound,
                                           const Keypair& identity, const crypto::X25519KeyPair& noise_static,
                                           std::optional<PeerId> expected_peer, YamuxConfig yamux) {
  Multiaddr remote = tcp->remote_address();
  if (auto chosen = co_await agree_on(*tcp, outbound, kNoiseProtocolId); !chosen)
    co_return io_fail(chosen.error());
  IoResult<std::unique_ptr<NoiseStream>> secured = io_fail(Errc::kHandshakeFailed);
  if (outbound) {
    auto result =
        co_await noise_secure_outbound(std::move(tcp), identity, noise_static, std::move(expected_peer));
    secured = std::move(result);
  } else {
    auto result = co_await noise_secure_inbound(std::move(tcp), identity, noise_static);
    secured = std::move(result);
  }
  if (!secured) co_return io_fail(secured.error());
  if (auto chosen = co_await agree_on(**secured, outbound, kYamuxProtocolId); !chosen)
    co_return io_fail(chosen.error());
  PeerId peer = (*secured)->remote_peer();
  auto executor = co_await boost::asio::this_coro::executor;
  auto role = outbound ? YamuxSession::Role::kClient : YamuxSession::Role::kServer;
  auto session = YamuxSession::create(executor, std::move(*secured), role, yamux);
  co_return UpgradedConnection{std::move(session), std::move(peer), std::move(remote)};
}

}  // namespace

Task<IoResult<UpgradedConnection>> upgrade_outbound(std::unique_ptr<TcpStream> tcp, const Keypair& identity,
                                                    const crypto::X25519KeyPair& noise_static,
                                                    std::optional<PeerId> expected_peer, YamuxConfig yamux) {
  return upgrade(std::move(tcp), true, identity, noise_static, std::move(expected_peer), yamux);
}

Task<IoResult<UpgradedConnection>> upgrade_inbound(std::unique_ptr<TcpStream> tcp, const Keypair& identity,
                                                   const crypto::X25519KeyPair& noise_static,
                                                   YamuxConfig yamux) {
  return upgrade(std::move(tcp), false, identity, noise_static, std::nullopt, yamux);
}

}  // namespace zurera::platform::libp2p
