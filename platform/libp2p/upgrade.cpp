#include "platform/libp2p/upgrade.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/libp2p/multistream.hpp"
#include "platform/libp2p/noise_stream.hpp"

namespace zurera::platform::libp2p {

Task<IoResult<UpgradedConnection>> upgrade_outbound(std::unique_ptr<TcpStream> tcp, const Keypair& identity,
                                                    const crypto::X25519KeyPair& noise_static,
                                                    std::optional<PeerId> expected_peer, YamuxConfig yamux) {
  Multiaddr remote = tcp->remote_address();
  const std::vector<std::string> security = {std::string(kNoiseProtocolId)};
  if (auto chosen = co_await multistream_select(*tcp, security); !chosen) co_return io_fail(chosen.error());
  auto secured = co_await noise_secure_outbound(std::move(tcp), identity, noise_static, std::move(expected_peer));
  if (!secured) co_return io_fail(secured.error());
  const std::vector<std::string> muxers = {std::string(kYamuxProtocolId)};
  if (auto chosen = co_await multistream_select(**secured, muxers); !chosen) co_return io_fail(chosen.error());
  PeerId peer = (*secured)->remote_peer();
  auto executor = co_await boost::asio::this_coro::executor;
  auto session = YamuxSession::create(executor, std::move(*secured),
                                      YamuxSession::Role::kClient, yamux);
  co_return UpgradedConnection{std::move(session), std::move(peer), std::move(remote)};
}

Task<IoResult<UpgradedConnection>> upgrade_inbound(std::unique_ptr<TcpStream> tcp, const Keypair& identity,
                                                   const crypto::X25519KeyPair& noise_static, YamuxConfig yamux) {
  Multiaddr remote = tcp->remote_address();
  const std::vector<std::string> security = {std::string(kNoiseProtocolId)};
  if (auto chosen = co_await multistream_listen(*tcp, security); !chosen) co_return io_fail(chosen.error());
  auto secured = co_await noise_secure_inbound(std::move(tcp), identity, noise_static);
  if (!secured) co_return io_fail(secured.error());
  const std::vector<std::string> muxers = {std::string(kYamuxProtocolId)};
  if (auto chosen = co_await multistream_listen(**secured, muxers); !chosen) co_return io_fail(chosen.error());
  PeerId peer = (*secured)->remote_peer();
  auto executor = co_await boost::asio::this_coro::executor;
  auto session = YamuxSession::create(executor, std::move(*secured),
                                      YamuxSession::Role::kServer, yamux);
  co_return UpgradedConnection{std::move(session), std::move(peer), std::move(remote)};
}

}  // namespace zurera::platform::libp2p
