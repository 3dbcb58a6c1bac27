#include "platform/libp2p/errors.hpp"

#include <string>

namespace zurera::platform::libp2p {
namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "libp2p"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::kStreamReset:
        return "stream reset";
      case Errc::kConnectionClosed:
        return "connection closed";
      case Errc::kProtocolError:
        return "protocol error";
      case Errc::kFrameTooLarge:
        return "frame too large";
      case Errc::kUnsupportedProtocols:
        return "unsupported protocols";
      case Errc::kHandshakeFailed:
        return "handshake failed";
      case Errc::kPeerIdMismatch:
        return "remote peer id does not match the dialled peer";
      case Errc::kDecryptFailed:
        return "decryption failed";
      case Errc::kTimeout:
        return "timed out";
      case Errc::kTooManyStreams:
        return "too many streams";
      case Errc::kGoAway:
        return "remote sent go-away";
      case Errc::kWriteClosed:
        return "write side closed";
      case Errc::kInvalidData:
        return "invalid data";
      case Errc::kAddressNotSupported:
        return "address not supported";
      case Errc::kAborted:
        return "aborted";
      case Errc::kUnexpectedEof:
        return "stream closed";
      case Errc::kOverBudget:
        return "over the bytes held for the peer";
    }
    return "unknown libp2p error";
  }
};

}  // namespace

const boost::system::error_category& libp2p_category() {
  static const Category category;
  return category;
}

error_code make_error_code(Errc e) {
  return {static_cast<int>(e), libp2p_category()};
}

}  // namespace zurera::platform::libp2p
