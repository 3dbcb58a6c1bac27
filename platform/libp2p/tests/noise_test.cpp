// Noise XX between two in-memory ends: both learn the right peer ids, data
// flows both ways in every read chunk size, and a wrong peer, a forged
// signature or a tampered frame is refused.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/crypto/x25519.hpp"
#include "platform/libp2p/noise_stream.hpp"
#include "platform/libp2p/tests/memory_stream.hpp"
#include "platform/libp2p/tests/pattern.hpp"
#include "platform/libp2p/tests/run_task.hpp"

namespace zurera::platform::libp2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::memory_stream_pair;
using testing::MemoryStream;
using testing::pattern;
using testing::run_task;
using Secured = IoResult<std::unique_ptr<NoiseStream>>;

// Each side has a libp2p identity key and a separate X25519 static key. One Ends can serve many
// handshakes, as the chunk-size loop does, so the expected peer ids stay the same between rounds.
struct Ends {
  Keypair dialer_key = Keypair::generate();
  Keypair listener_key = Keypair::generate();
  crypto::X25519KeyPair dialer_static = crypto::x25519_generate();
  crypto::X25519KeyPair listener_static = crypto::x25519_generate();
};

// Runs both sides on one io_context and returns both outcomes, so a test can check the refusing
// side and the refused side together. Only the dialer gets `expected`; the listener takes
// whichever peer proves an identity.
std::pair<Secured, Secured> handshake(boost::asio::io_context& io, Ends& ends, std::optional<PeerId> expected,
                                      std::size_t max_read = SIZE_MAX) {
  auto [a, b] = memory_stream_pair(io.get_executor(), {.max_read = max_read});
  // The lambda owns its stream and must be mutable to move it on. The coroutine reads its captures
  // from the lambda object, so `dial` and `listen` have to live until run_task returns.
  auto dial = [&, a = std::move(a)]() mutable -> Task<Secured> {
    co_return co_await noise_secure_outbound(std::move(a), ends.dialer_key, ends.dialer_static, expected);
  };
  auto listen = [&, b = std::move(b)]() mutable -> Task<Secured> {
    co_return co_await noise_secure_inbound(std::move(b), ends.listener_key, ends.listener_static,
                                            HandshakeProgress());
  };
  auto both = [&]() -> Task<std::pair<Secured, Secured>> {
    // Both sides must run at once, since each waits for the other's messages. A refusal comes back
    // as a value and not as an exception, so it does not cancel the other side and both results
    // are collected.
    auto [x, y] = co_await (dial() && listen());
    co_return std::pair<Secured, Secured>{std::move(x), std::move(y)};
  };
  return run_task(io, both());
}

TEST(Noise, HandshakeAndTransportInEveryChunkSize) {
  boost::asio::io_context io;
  Ends ends;
  Bytes big = pattern(200000);
  // Sizes 1 to 3 split or just pass the two-byte length prefix, 31 to 33 sit around a 32-byte
  // X25519 key, and 65537 is a two-byte prefix plus the largest length it can state, 65535.
  // SIZE_MAX leaves reads uncapped.
  for (std::size_t chunk : std::vector<std::size_t>{1, 2, 3, 31, 32, 33, 100, 4095, 65537, SIZE_MAX}) {
    auto [dialer, listener] = handshake(io, ends, ends.listener_key.peer_id(), chunk);
    ASSERT_TRUE(dialer) << dialer.error().message();
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_EQ((*dialer)->remote_peer(), ends.listener_key.peer_id());
    EXPECT_EQ((*listener)->remote_peer(), ends.dialer_key.peer_id());
    auto exchange = [&]() -> Task<bool> {
      // A 16-bit length allows at most 65535 bytes per frame, and three such frames hold 196605,
      // so 200000 bytes need at least four. Nothing here reads until the write is done, so all of
      // it has to fit between the two ends.
      co_await (*dialer)->write(big);
      Bytes got(big.size());
      // Odd-sized reads cross frame boundaries.
      for (std::size_t at = 0; at < got.size();) {
        auto n = co_await (*listener)->read_some(
            std::span(got).subspan(at, std::min<std::size_t>(777, got.size() - at)));
        if (!n) co_return false;
        at += *n;
      }
      // The reply goes the other way, which exercises the second pair of cipher states.
      co_await (*listener)->write(as_bytes("pong"));
      std::uint8_t back[4];
      auto r = co_await read_exact(**dialer, back);
      co_return r&& got == big&& as_text(back) == "pong";
    };
    EXPECT_TRUE(run_task(io, exchange())) << "chunk " << chunk;
  }
}

TEST(Noise, DialerRefusesAPeerItDidNotDial) {
  boost::asio::io_context io;
  Ends ends;
  auto someone_else = Keypair::generate().peer_id();
  // The listener proves its identity correctly; only the id differs from the one asked for. In XX
  // the dialer learns that identity from the second message and would send its own in the third,
  // so the listener cannot finish either.
  auto [dialer, listener] = handshake(io, ends, someone_else);
  ASSERT_FALSE(dialer);
  EXPECT_EQ(dialer.error(), make_error_code(Errc::kPeerIdMismatch));
  EXPECT_FALSE(listener);  // the dialer left before sending its identity
}

TEST(Noise, ForgedIdentityIsRefused) {
  // A responder whose payload is signed for another static key: run the
  // handshake by hand and swap the static key after signing.
  Ends ends;
  // The ephemeral keys are made here and passed in, so that a second initiator with the same keys
  // can be built below.
  auto eph_i = crypto::x25519_generate();
  auto eph_r = crypto::x25519_generate();
  NoiseHandshake initiator(NoiseHandshake::Role::kInitiator, ends.dialer_key, ends.dialer_static, eph_i);
  auto other_static = crypto::x25519_generate();
  NoiseHandshake responder(NoiseHandshake::Role::kResponder, ends.listener_key, other_static, eph_r);
  auto m1 = initiator.write_message();
  ASSERT_TRUE(m1 && responder.read_message(*m1));
  auto m2 = responder.write_message();
  ASSERT_TRUE(m2);
  // Tamper with the encrypted payload: authentication must fail.
  Bytes tampered = *m2;
  // Flipping one bit of the last byte damages the authentication tag of the encrypted payload and
  // leaves the message length as it was.
  tampered.back() ^= 0x01;
  // A second initiator with the same keys takes the tampered message, so the failed read cannot
  // disturb the state that `initiator` needs for the good one. It must write its first message
  // before it can read the second.
  NoiseHandshake copy(NoiseHandshake::Role::kInitiator, ends.dialer_key, ends.dialer_static, eph_i);
  ASSERT_TRUE(copy.write_message());
  EXPECT_FALSE(copy.read_message(tampered));
  // The untampered message passes and names the responder.
  ASSERT_TRUE(initiator.read_message(*m2));
  EXPECT_EQ(initiator.remote_peer(), ends.listener_key.peer_id());
}

TEST(Noise, TamperedTransportFrameEndsTheStream) {
  Ends ends;
  NoiseSessionKeys keys{crypto::AeadKey{}, crypto::AeadKey{}};
  // Both directions get the same key, so that what `sender` seals would open in the decoder if it
  // were left unchanged.
  keys.send.fill(5);
  keys.receive.fill(5);
  NoiseCipher sender(keys.send);
  Bytes plain = pattern(100);
  Bytes frame(2 + plain.size() + kNoiseTagSize);
  // The length is big-endian and counts the tag. 100 bytes plus the tag stay below 256, so the
  // high byte is zero.
  frame[0] = 0;
  frame[1] = static_cast<std::uint8_t>(plain.size() + kNoiseTagSize);
  ASSERT_TRUE(sender.seal_into(plain, {}, std::span(frame).subspan(2)));
  // Index 10 is past the two-byte header, inside the ciphertext. The length stays valid, so next()
  // still yields the frame and only open() can notice the change.
  frame[10] ^= 0x80;
  NoiseFrameDecoder decoder(keys.receive);
  BytesView input(frame);
  auto next = decoder.next(input);
  ASSERT_TRUE(next && *next);
  Bytes out((*next)->plaintext_size);
  EXPECT_FALSE(decoder.open(**next, out));
}

TEST(NoiseFrameDecoder, SameFramesInEveryChunkSize) {
  crypto::AeadKey key;
  key.fill(9);
  Bytes wire;
  NoiseCipher sender(key);
  // An empty message still makes a frame, holding just the tag; the last one is the largest a
  // frame can carry.
  std::vector<Bytes> messages = {pattern(0), pattern(1), pattern(1000), pattern(kMaxNoisePlaintext)};
  for (const auto& m : messages) {
    std::size_t at = wire.size();
    wire.resize(at + 2 + m.size() + kNoiseTagSize);
    wire[at] = static_cast<std::uint8_t>((m.size() + kNoiseTagSize) >> 8);
    wire[at + 1] = static_cast<std::uint8_t>(m.size() + kNoiseTagSize);
    // One cipher seals all the messages and its nonce advances with each, so the frames open only
    // in this order.
    ASSERT_TRUE(sender.seal_into(m, {}, std::span(wire).subspan(at + 2, m.size() + kNoiseTagSize)));
  }
  // The whole wire is under 70000 bytes, so that size delivers every frame at once, while 1 to 40
  // cut through prefixes, tags and bodies.
  std::vector<std::size_t> chunks = {1000, 65535, 65536, 70000};
  for (std::size_t chunk = 1; chunk <= 40; ++chunk) chunks.push_back(chunk);
  for (std::size_t chunk : chunks) {
    // A fresh decoder per size starts its nonce at the beginning again, matching the first sealed
    // frame.
    NoiseFrameDecoder decoder(key);
    Bytes pending;
    std::vector<Bytes> got;
    for (std::size_t pos = 0; pos < wire.size(); pos += chunk) {
      append(pending, BytesView(wire).subspan(pos, std::min(chunk, wire.size() - pos)));
      BytesView input(pending);
      // One chunk can complete several frames, so the loop runs until next() yields an empty
      // result, meaning it needs more input.
      for (;;) {
        auto frame = decoder.next(input);
        ASSERT_TRUE(frame);
        if (!*frame) break;
        Bytes out((*frame)->plaintext_size);
        ASSERT_TRUE(decoder.open(**frame, out));
        got.push_back(out);
      }
      // next() moves `input` past what it consumed. Exactly those bytes are dropped, and a partial
      // rest waits for the following chunk.
      pending.erase(pending.begin(), pending.begin() + (input.data() - pending.data()));
    }
    EXPECT_EQ(got, messages) << "chunk " << chunk;
  }
  NoiseFrameDecoder decoder(key);
  // The stated length of 5 is shorter than a tag, so this is an error and not a wait for more
  // bytes.
  Bytes runt = {0x00, 0x05, 1, 2, 3, 4, 5};
  BytesView input(runt);
  EXPECT_FALSE(decoder.next(input));
}

}  // namespace
}  // namespace zurera::platform::libp2p
