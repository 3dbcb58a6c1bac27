#pragma once
// The reply of a sealed data-channel request in pieces ("encryptedproxystreamchunk",
// after the header that announces them): pending text leaves in pieces of at
// most 1,024 bytes, never splitting a character; text shorter than a piece
// waits for more or for the end. The final flush always ends with a piece
// marked done (an empty one when nothing is left), so every reply ends. A
// piece is sealed only while the room is still the one the request was
// opened under.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cluster/dc_serving.hpp"

namespace zurera {

struct SealedReply {
  std::shared_ptr<DataChannelBooks> books;
  const DcServeRequest& request;  // sealed: its seal is set
  std::string pending;
  std::uint32_t seq = 0;

  bool room_unchanged() const;
  // False when the room changed or the send failed.
  boost::asio::awaitable<bool> send_piece(std::string_view text, bool done);
  // Sends the whole pieces of the pending text (all of it, ending the reply,
  // when `final`); false as soon as a piece does not go out.
  boost::asio::awaitable<bool> flush(bool final);
};

}  // namespace zurera
