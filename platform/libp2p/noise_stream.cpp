/*
 * Completes the handshake over a connection, then wraps it in a stream that encrypts what is
 * written and decrypts what is read. run_handshake passes length-prefixed messages between the
 * connection and a NoiseHandshake until that is complete, and gives its keys to a NoiseStream.
 * Reads gather ciphertext in in_, where decoder_ finds the frames; writes pack frames into out_,
 * which flush sends in batches. Each direction counts its own nonces, so frames must be sent and
 * opened in the order they were sealed.
 */
#include "platform/libp2p/noise_stream.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/error.hpp>
#include <cstring>

namespace zurera::platform::libp2p {
namespace {

// Ciphertext read from the connection at once; framed ciphertext gathered
// before one write.
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kWriteBatch = 256 * 1024;
// A frame is added only while less than kWriteBatch is waiting, so room for one more of the
// largest size is enough.
constexpr std::size_t kOutCapacity = kWriteBatch + 2 + kMaxNoiseMessage;

// Big-endian: the bytes 1 and 2 give 258.
std::size_t frame_length(const std::uint8_t* prefix) {
  return (std::size_t{prefix[0]} << 8) | prefix[1];
}

}  // namespace

// Leaves `input` untouched unless it returns a frame. It doesn't use the cipher, so the same frame
// may be looked at again before it is opened.
Result<std::optional<NoiseFrameDecoder::Frame>> NoiseFrameDecoder::next(BytesView& input) {
  if (input.size() < 2) return std::nullopt;
  std::size_t length = frame_length(input.data());
  if (input.size() < 2 + length) return std::nullopt;
  if (length < kNoiseTagSize) return fail("noise frame shorter than its tag");
  // The check above keeps this subtraction from wrapping. A frame of exactly 16 bytes is valid and
  // carries no plaintext.
  Frame frame{input.subspan(2, length), length - kNoiseTagSize};
  input = input.subspan(2 + length);
  return frame;
}

NoiseStream::NoiseStream(std::unique_ptr<Stream> inner, const NoiseSessionKeys& keys, PeerId remote_peer)
    : inner_(std::move(inner)),
      remote_peer_(std::move(remote_peer)),
      decoder_(keys.receive),
      encrypt_(keys.send),
      in_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBuffer)) {}

// Serves leftover plaintext first, then opens as many buffered frames as fit, and waits for the
// connection only when it has nothing to deliver. Frames without plaintext are skipped, so they
// don't show up as a read of zero bytes.
Task<IoResult<std::size_t>> NoiseStream::read_some(std::span<std::uint8_t> buffer) {
  if (plain_offset_ < plain_.size()) {
    std::size_t n = std::min(buffer.size(), plain_.size() - plain_offset_);
    std::memcpy(buffer.data(), plain_.data() + plain_offset_, n);
    plain_offset_ += n;
    co_return n;
  }
  std::size_t delivered = 0;
  for (;;) {
    if (broken_) {
      // Bytes opened before the bad frame are still delivered; the next call reports the error.
      if (delivered > 0) co_return delivered;
      co_return io_fail(broken_);
    }
    BytesView input(in_.get() + in_begin_, in_end_ - in_begin_);
    auto frame = decoder_.next(input);
    if (!frame) {
      broken_ = make_error_code(Errc::kProtocolError);
      continue;
    }
    if (*frame) {
      auto f = **frame;
      if (f.plaintext_size <= buffer.size() - delivered) {
        // Straight into the caller's buffer; further whole frames follow while they fit.
        if (!decoder_.open(f, buffer.subspan(delivered, f.plaintext_size))) {
          broken_ = make_error_code(Errc::kDecryptFailed);
          continue;
        }
        // The frame counts as consumed only now that it is open. `input` already starts right
        // after it.
        in_begin_ = static_cast<std::size_t>(input.data() - in_.get());
        delivered += f.plaintext_size;
        continue;
      }
      // The frame doesn't fit in what is left of the buffer. in_begin_ hasn't moved, so the next
      // call finds this frame again, still unopened.
      if (delivered > 0) co_return delivered;
      // The frame is larger than the caller's whole buffer, so it is opened aside. With a buffer
      // of 1,000 bytes and a frame of 1,500, this call returns 1,000 and the next ones get the
      // other 500 from plain_.
      plain_.resize(f.plaintext_size);
      if (!decoder_.open(f, plain_)) {
        broken_ = make_error_code(Errc::kDecryptFailed);
        continue;
      }
      in_begin_ = static_cast<std::size_t>(input.data() - in_.get());
      std::size_t n = buffer.size();
      std::memcpy(buffer.data(), plain_.data(), n);
      plain_offset_ = n;
      co_return n;
    }
    if (delivered > 0) co_return delivered;
    // Need more ciphertext: move what is left to the front and read.
    if (in_begin_ > 0) {
      // What is left is less than one frame, at most 65,536 bytes, so the buffer of 262,144 has
      // room for the read below. The regions may overlap, hence memmove.
      std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
    auto n = co_await inner_->read_some(std::span(in_.get() + in_end_, kReadBuffer - in_end_));
    if (!n) {
      // After the move in_end_ counts just the unfinished frame. If it is zero the connection
      // ended between frames, and the plain end of file is passed on.
      if (n.error() == boost::asio::error::eof && in_end_ > 0)
        co_return io_fail(Errc::kProtocolError);  // cut mid-frame
      co_return io_fail(n.error());
    }
    in_end_ += *n;
  }
}

// Calls must not overlap, because they share out_ and the nonce order has to match the order on
// the wire. Writing 100,000 bytes makes frames of 65,519 and 34,481 plaintext bytes, 100,036 bytes
// on the wire, sent in one go.
Task<IoResult<void>> NoiseStream::write_buffers(std::span<const boost::asio::const_buffer> buffers) {
  // Pack the plaintext, wherever it lies, into frames of up to 65,519 bytes,
  // sealed in place in the output buffer.
  std::size_t total = 0;
  for (const auto& b : buffers) total += b.size();
  std::size_t buffer_index = 0;
  std::size_t buffer_offset = 0;
  while (total > 0) {
    std::size_t take = std::min(total, kMaxNoisePlaintext);
    if (!out_) out_ = std::make_unique_for_overwrite<std::uint8_t[]>(kOutCapacity);
    std::size_t frame_at = out_size_;
    out_size_ += 2 + take + kNoiseTagSize;
    std::uint8_t* plain = out_.get() + frame_at + 2;
    // Fills one frame from as many buffers as it takes; the index and offset carry over to the
    // next frame. An empty buffer copies nothing and is stepped over.
    for (std::size_t copied = 0; copied < take;) {
      const auto& b = buffers[buffer_index];
      std::size_t n = std::min(take - copied, b.size() - buffer_offset);
      std::memcpy(plain + copied, static_cast<const std::uint8_t*>(b.data()) + buffer_offset, n);
      copied += n;
      buffer_offset += n;
      if (buffer_offset == b.size()) {
        ++buffer_index;
        buffer_offset = 0;
      }
    }
    std::size_t sealed_size = take + kNoiseTagSize;
    out_[frame_at] = static_cast<std::uint8_t>(sealed_size >> 8);
    out_[frame_at + 1] = static_cast<std::uint8_t>(sealed_size);
    // The output span starts at the plaintext and is 16 bytes longer, which leaves room for the
    // tag.
    if (auto sealed = encrypt_.seal_into(BytesView(plain, take), {}, std::span(plain, sealed_size)); !sealed)
      co_return io_fail(Errc::kProtocolError);
    total -= take;
    // Four full frames come to 262,148 bytes and pass the limit, so a long write goes out four
    // frames at a time.
    if (out_size_ >= kWriteBatch)
      if (auto r = co_await flush(); !r) co_return r;
  }
  co_return co_await flush();
}

Task<IoResult<void>> NoiseStream::flush() {
  if (out_size_ == 0) co_return IoResult<void>{};
  auto r = co_await inner_->write(BytesView(out_.get(), out_size_));
  // Cleared whatever the write returned, so the next frame starts at the front of out_.
  out_size_ = 0;
  co_return r;
}

namespace {

// Awaits the write here instead of returning its task, since `prefix` and `buffers` must live
// until it ends.
Task<IoResult<void>> write_handshake_message(Stream& stream, BytesView message) {
  std::uint8_t prefix[2] = {static_cast<std::uint8_t>(message.size() >> 8),
                            static_cast<std::uint8_t>(message.size())};
  boost::asio::const_buffer buffers[2] = {{prefix, 2}, {message.data(), message.size()}};
  co_return co_await stream.write_buffers(buffers);
}

Task<IoResult<Bytes>> read_handshake_message(Stream& stream) {
  std::uint8_t prefix[2];
  if (auto r = co_await read_exact(stream, prefix); !r) co_return io_fail(r.error());
  // Two bytes can't announce more than 65,535, so the prefix itself bounds this allocation.
  Bytes message(frame_length(prefix));
  if (auto r = co_await read_exact(stream, message); !r) co_return io_fail(r.error());
  co_return message;
}

// Owns the connection until it moves into the NoiseStream, so each early return drops it.
// `identity` is held by reference and must outlive the handshake.
Task<IoResult<std::unique_ptr<NoiseStream>>> run_handshake(std::unique_ptr<Stream> connection,
                                                           NoiseHandshake::Role role, const Keypair& identity,
                                                           const crypto::X25519KeyPair& static_key,
                                                           std::optional<PeerId> expected_peer,
                                                           HandshakeProgress progress) {
  NoiseHandshake handshake(role, identity, static_key, crypto::x25519_generate());
  while (!handshake.complete()) {
    if (handshake.writes_next()) {
      auto message = handshake.write_message();
      if (!message) co_return io_fail(Errc::kHandshakeFailed);
      if (auto r = co_await write_handshake_message(*connection, *message); !r) co_return io_fail(r.error());
    } else {
      auto message = co_await read_handshake_message(*connection);
      if (!message) co_return io_fail(message.error());
      if (auto r = handshake.read_message(*message); !r) {
        spdlog::debug("noise handshake refused: {}", r.error());
        co_return io_fail(Errc::kHandshakeFailed);
      }
      // Reached only for a message that passed its checks, so a refused one doesn't count as
      // progress.
      if (progress) progress();
      // The dialer checks whom it reached before it tells who it is.
      if (expected_peer && handshake.remote_peer() && *handshake.remote_peer() != *expected_peer)
        co_return io_fail(Errc::kPeerIdMismatch);
    }
  }
  // Set by now: the initiator verified the remote's payload in the second message, the responder
  // in the third.
  PeerId remote = *handshake.remote_peer();
  co_return std::make_unique<NoiseStream>(std::move(connection), handshake.session_keys(), std::move(remote));
}

}  // namespace

// Without an expected peer, any remote that proves its identity is accepted.
Task<IoResult<std::unique_ptr<NoiseStream>>> noise_secure_outbound(std::unique_ptr<Stream> connection,
                                                                   const Keypair& identity,
                                                                   const crypto::X25519KeyPair& static_key,
                                                                   std::optional<PeerId> expected_peer) {
  return run_handshake(std::move(connection), NoiseHandshake::Role::kInitiator, identity, static_key,
                       std::move(expected_peer), HandshakeProgress());
}

// No peer is expected here, so the caller learns who dialed from remote_peer() on the stream it
// gets.
Task<IoResult<std::unique_ptr<NoiseStream>>> noise_secure_inbound(std::unique_ptr<Stream> connection,
                                                                  const Keypair& identity,
                                                                  const crypto::X25519KeyPair& static_key,
                                                                  HandshakeProgress progress) {
  return run_handshake(std::move(connection), NoiseHandshake::Role::kResponder, identity, static_key,
                       std::nullopt, std::move(progress));
}

}  // namespace zurera::platform::libp2p
