#pragma once
// The states a peer connection and a data channel report, numbered as the
// W3C WebRTC interfaces list them (0 is "unspecified").
#include <cstdint>
#include <string_view>

namespace zurera::platform::webrtc {

enum class ConnectionState : std::uint8_t {
  unspecified,
  new_,
  connecting,
  connected,
  disconnected,
  failed,
  closed
};
enum class IceConnectionState : std::uint8_t {
  unspecified,
  new_,
  checking,
  connected,
  completed,
  disconnected,
  failed,
  closed
};
enum class IceGatheringState : std::uint8_t { unspecified, new_, gathering, complete };
enum class ReadyState : std::uint8_t { unspecified, connecting, open, closing, closed };

// "Unspecified", "New", "Connecting", ... as status lines print them.
std::string_view state_word(ConnectionState state);
std::string_view state_word(IceConnectionState state);
std::string_view state_word(ReadyState state);

// Disconnected, failed or closed.
bool is_down(ConnectionState state);

}  // namespace zurera::platform::webrtc
