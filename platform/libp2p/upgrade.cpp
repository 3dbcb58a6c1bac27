/*
 * Turns a connected TCP stream into an authenticated, encrypted and multiplexed session: the two
 * sides agree on Noise, run its handshake, then agree on Yamux inside the secured stream. Dialer
 * and listener share one coroutine, told apart by a flag. Ownership moves along with the steps,
 * from the TCP stream to the Noise stream to the Yamux session, and the first step that fails ends
 * the set-up with its error. Only the listener's side puts a time limit on the steps.
 */
#include "platform/libp2p/upgrade.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/libp2p/detail/deadline.hpp"
#include "platform/libp2p/multistream.hpp"
#include "platform/libp2p/noise_stream.hpp"

namespace zurera::platform::libp2p {
namespace {

using Duration = std::chrono::steady_clock::duration;

// The deadline of the set-up step under way: past it the TCP connection is
// reset, which fails whatever the step waits for. The TCP stream lives as long
// as the set-up (the Noise stream owns it once the handshake has begun).
class StepDeadline {
 public:
  StepDeadline(boost::asio::any_io_executor executor, TcpStream& tcp, std::optional<Duration> limit)
      : executor_(std::move(executor)), tcp_(tcp), limit_(limit) {}

  // Each step gets the full limit again, whatever the last one used: with 10 s, the three steps
  // may take up to 30 s together. Without a limit nothing is armed.
  void begin() {
    step_.reset();
    if (limit_) step_.emplace(executor_, *limit_, [tcp = &tcp_] { tcp->reset(); });
  }
  // What failed the step that just ended: its own error, or its deadline.
  error_code failure(error_code error) const {
    // A deadline's reset reaches the step as some connection error, so the deadline is asked
    // whether it fired. Ask before `begin` or `end`, which discard it.
    return step_ && step_->expired() ? make_error_code(Errc::kTimeout) : error;
  }
  void end() { step_.reset(); }

 private:
  boost::asio::any_io_executor executor_;
  TcpStream& tcp_;
  std::optional<Duration> limit_;
  std::optional<detail::Deadline> step_;
};

// The dialer proposes, the listener answers; both agree on `protocol` or fail.
Task<IoResult<std::string>> agree_on(Stream& stream, bool outbound, std::string_view protocol,
                                     const HandshakeProgress& progress) {
  const std::vector<std::string> protocols(1, std::string(protocol));
  if (outbound) co_return co_await multistream_select(stream, protocols);
  co_return co_await multistream_listen(stream, protocols, progress);
}

Task<IoResult<UpgradedConnection>> upgrade(std::unique_ptr<TcpStream> tcp, bool outbound,
                                           const Keypair& identity, const crypto::X25519KeyPair& noise_static,
                                           std::optional<PeerId> expected_peer, YamuxConfig yamux,
                                           std::optional<Duration> step_timeout, HandshakeProgress progress) {
  // Taken now, as `tcp` is empty once the handshake has it.
  Multiaddr remote = tcp->remote_address();
  auto executor = co_await boost::asio::this_coro::executor;
  // Refers to the stream, not to the pointer, so moving `tcp` on does not disturb it.
  StepDeadline step(executor, *tcp, step_timeout);
  step.begin();
  auto noise_agreed = co_await agree_on(*tcp, outbound, kNoiseProtocolId, progress);
  if (!noise_agreed) co_return io_fail(step.failure(noise_agreed.error()));
  step.begin();
  IoResult<std::unique_ptr<NoiseStream>> secured = io_fail(Errc::kHandshakeFailed);
  // Only a dialer can name the peer it expects; a listener learns it from the handshake.
  if (outbound) {
    auto result =
        co_await noise_secure_outbound(std::move(tcp), identity, noise_static, std::move(expected_peer));
    secured = std::move(result);
  } else {
    auto result = co_await noise_secure_inbound(std::move(tcp), identity, noise_static, progress);
    secured = std::move(result);
  }
  if (!secured) co_return io_fail(step.failure(secured.error()));
  step.begin();
  auto yamux_agreed = co_await agree_on(**secured, outbound, kYamuxProtocolId, progress);
  if (!yamux_agreed) co_return io_fail(step.failure(yamux_agreed.error()));
  step.end();
  // Copied out before the Noise stream moves into the session.
  PeerId peer = (*secured)->remote_peer();
  auto role = outbound ? YamuxSession::Role::kClient : YamuxSession::Role::kServer;
  // The session is created but not started: that is left to the caller, who has the callbacks.
  auto session = YamuxSession::create(executor, std::move(*secured), role, yamux);
  co_return UpgradedConnection{std::move(session), std::move(peer), std::move(remote)};
}

}  // namespace

Task<IoResult<UpgradedConnection>> upgrade_outbound(std::unique_ptr<TcpStream> tcp, const Keypair& identity,
                                                    const crypto::X25519KeyPair& noise_static,
                                                    std::optional<PeerId> expected_peer, YamuxConfig yamux) {
  // No step limit here, so a dialer that wants one must bound the whole task. The task keeps
  // references to `identity` and `noise_static`; both must outlive it.
  return upgrade(std::move(tcp), true, identity, noise_static, std::move(expected_peer), yamux, std::nullopt,
                 HandshakeProgress());
}

Task<IoResult<UpgradedConnection>> upgrade_inbound(std::unique_ptr<TcpStream> tcp, const Keypair& identity,
                                                   const crypto::X25519KeyPair& noise_static,
                                                   YamuxConfig yamux, Duration step_timeout,
                                                   HandshakeProgress progress) {
  return upgrade(std::move(tcp), false, identity, noise_static, std::nullopt, yamux, step_timeout,
                 std::move(progress));
}

}  // namespace zurera::platform::libp2p
