#pragma once
// The Noise transport over a connection: every message is a 2-byte
// big-endian length and a ChaCha20-Poly1305 ciphertext of at most 65,535
// bytes (65,519 bytes of plaintext and the tag).
#include <memory>
#include <optional>

#include "platform/libp2p/handshake_progress.hpp"
#include "platform/libp2p/noise_cipher.hpp"
#include "platform/libp2p/noise_handshake.hpp"
#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p {

inline constexpr std::size_t kMaxNoisePlaintext = kMaxNoiseMessage - kNoiseTagSize;

// Takes Noise transport messages off the wire and opens them, without I/O.
class NoiseFrameDecoder {
 public:
  explicit NoiseFrameDecoder(const crypto::AeadKey& key) : cipher_(key) {}

  struct Frame {
    BytesView sealed;            // the ciphertext and tag inside `input`
    std::size_t plaintext_size;  // sealed.size() - 16
  };
  // The next whole frame at the start of `input` (consumed), nothing when it
  // is not all there yet, or an error for a frame shorter than its tag.
  Result<std::optional<Frame>> next(BytesView& input);
  // Opens a frame that next() returned, in order, into `out` (its plaintext_size bytes).
  Result<void> open(const Frame& frame, std::span<std::uint8_t> out) {
    return cipher_.open_into(frame.sealed, {}, out);
  }

 private:
  NoiseCipher cipher_;
};

class NoiseStream : public Stream {
 public:
  NoiseStream(std::unique_ptr<Stream> inner, const NoiseSessionKeys& keys, PeerId remote_peer);

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<IoResult<void>> write_buffers(std::span<const boost::asio::const_buffer> buffers) override;
  Task<IoResult<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

  const PeerId& remote_peer() const { return remote_peer_; }

 private:
  Task<IoResult<void>> flush();

  std::unique_ptr<Stream> inner_;
  PeerId remote_peer_;
  NoiseFrameDecoder decoder_;
  NoiseCipher encrypt_;
  // Ciphertext read from the wire. Left uninitialised: an idle connection
  // keeps only the pages its reads have touched.
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  Bytes plain_;  // plaintext of a frame the caller had no room for
  std::size_t plain_offset_ = 0;
  std::unique_ptr<std::uint8_t[]> out_;  // framed ciphertext waiting to be written
  std::size_t out_size_ = 0;
  error_code broken_;  // a failed decryption ends the stream for good
};

// The handshake over `connection` (after multistream-select chose "/noise").
// The dialer names the peer it expects; a different remote is refused with
// Errc::kPeerIdMismatch before our identity is sent.
Task<IoResult<std::unique_ptr<NoiseStream>>> noise_secure_outbound(std::unique_ptr<Stream> connection,
                                                                   const Keypair& identity,
                                                                   const crypto::X25519KeyPair& static_key,
                                                                   std::optional<PeerId> expected_peer);
// The listener: `progress` hears each handshake message of the dialer that it accepted.
Task<IoResult<std::unique_ptr<NoiseStream>>> noise_secure_inbound(std::unique_ptr<Stream> connection,
                                                                  const Keypair& identity,
                                                                  const crypto::X25519KeyPair& static_key,
                                                                  HandshakeProgress progress);

}  // namespace zurera::platform::libp2p
