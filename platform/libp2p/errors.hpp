#pragma once
// Error codes of the libp2p layer, in Boost.System form so that they travel
// next to Asio's own (end of stream, connection reset, operation aborted).
#include <boost/system/error_code.hpp>
#include <expected>
#include <type_traits>

namespace zurera::platform::libp2p {

using boost::system::error_code;

enum class Errc {
  kStreamReset = 1,       // the stream was reset by either side
  kConnectionClosed,      // the connection under the stream is gone
  kProtocolError,         // the remote broke the wire protocol
  kFrameTooLarge,         // a length prefix above the protocol's limit
  kUnsupportedProtocols,  // multistream-select: every proposal refused
  kHandshakeFailed,       // Noise: bad payload, signature or decryption
  kPeerIdMismatch,        // Noise: the remote is not the peer that was dialled
  kDecryptFailed,         // Noise: a transport frame failed authentication
  kTimeout,               // a deadline of the layer passed
  kTooManyStreams,        // a stream limit of the connection was reached
  kGoAway,                // the remote refuses new streams
  kWriteClosed,           // write after close_write
  kInvalidData,           // a message that cannot be decoded
  kAddressNotSupported,   // a multiaddress this transport cannot dial or listen on
  kAborted,               // given up on by the local side
  kUnexpectedEof,         // the remote closed before a whole message arrived
  kOverBudget,            // the remote would make the node hold more than it allows
};

const boost::system::error_category& libp2p_category();
error_code make_error_code(Errc e);

// The result of an I/O step: a value or an error code.
template <typename T>
using IoResult = std::expected<T, error_code>;

inline std::unexpected<error_code> io_fail(error_code ec) {
  return std::unexpected<error_code>(ec);
}
inline std::unexpected<error_code> io_fail(Errc e) {
  return std::unexpected<error_code>(make_error_code(e));
}

}  // namespace zurera::platform::libp2p

template <>
struct boost::system::is_error_code_enum<zurera::platform::libp2p::Errc> : std::true_type {};
