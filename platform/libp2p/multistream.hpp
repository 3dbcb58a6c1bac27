#pragma once
// multistream-select 1.0: agreeing on the protocol of a connection or stream.
// Every message is a varint length, the text, and a line feed.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/libp2p/handshake_progress.hpp"
#include "platform/libp2p/stream.hpp"

namespace zurera::platform::libp2p {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
inline constexpr std::string_view kMultistreamNa = "na";
// Longest message accepted (length prefix value, line feed included).
inline constexpr std::size_t kMaxMultistreamMessage = 1024;
// Proposals a listener refuses before it gives up on the dialer.
inline constexpr int kMaxMultistreamProposals = 32;

// The framed form of one message.
Bytes encode_multistream_message(std::string_view text);

struct MultistreamDecode {
  enum class Status { kOk, kIncomplete, kInvalid };
  Status status = Status::kIncomplete;
  std::string text;        // without the line feed
  std::size_t length = 0;  // bytes taken when kOk
};
// Decodes the message at the start of `in`.
MultistreamDecode decode_multistream_message(BytesView in);

// Reads exactly one message from the stream, nothing past it.
Task<IoResult<std::string>> read_multistream_message(Stream& stream);

// Dialer: proposes `protocols` in order and returns the one the listener
// accepts (Errc::kUnsupportedProtocols when it refuses all). The header and
// the first proposal go out together, without waiting for the listener's header.
Task<IoResult<std::string>> multistream_select(Stream& stream, std::span<const std::string> protocols);

// Dialer, without waiting a round trip: for a protocol the remote is known to
// speak (it listed it), the header and the one proposal go out with the first
// write on the stream, and the listener's answer is read before the first read
// gives data. A refusal fails that read (and every one after) with
// Errc::kUnsupportedProtocols; the data already sent is lost with the stream.
class LazySelectStream final : public Stream {
 public:
  LazySelectStream(std::shared_ptr<Stream> inner, std::string protocol);

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<IoResult<void>> write_buffers(std::span<const boost::asio::const_buffer> buffers) override;
  Task<IoResult<void>> close_write() override;
  void reset() override;

 private:
  // Sends the header and the proposal, unless a write has sent them already.
  Task<IoResult<void>> propose();
  // Reads the listener's header and answer once.
  Task<IoResult<void>> confirm();

  std::shared_ptr<Stream> inner_;
  std::string protocol_;
  bool proposed_ = false;
  bool confirmed_ = false;
  error_code refused_;
};

// Listener: answers the dialer's proposals, accepting the first one that is
// in `supported`, and refusing the others with "na". `progress` hears the
// dialer's header and the proposal accepted (a refused one moves nothing on).
Task<IoResult<std::string>> multistream_listen(Stream& stream, std::span<const std::string> supported);
Task<IoResult<std::string>> multistream_listen(Stream& stream, std::span<const std::string> supported,
                                               HandshakeProgress progress);

}  // namespace zurera::platform::libp2p
