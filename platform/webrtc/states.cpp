#include "platform/webrtc/states.hpp"

namespace zurera::platform::webrtc {

std::string_view state_word(ConnectionState state) {
  switch (state) {
    case ConnectionState::unspecified:
      return "Unspecified";
    case ConnectionState::new_:
      return "New";
    case ConnectionState::connecting:
      return "Connecting";
    case ConnectionState::connected:
      return "Connected";
    case ConnectionState::disconnected:
      return "Disconnected";
    case ConnectionState::failed:
      return "Failed";
    case ConnectionState::closed:
      return "Closed";
  }
  return "Unspecified";
}

std::string_view state_word(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::unspecified:
      return "Unspecified";
    case IceConnectionState::new_:
      return "New";
    case IceConnectionState::checking:
      return "Checking";
    case IceConnectionState::connected:
      return "Connected";
    case IceConnectionState::completed:
      return "Completed";
    case IceConnectionState::disconnected:
      return "Disconnected";
    case IceConnectionState::failed:
      return "Failed";
    case IceConnectionState::closed:
      return "Closed";
  }
  return "Unspecified";
}

std::string_view state_word(ReadyState state) {
  switch (state) {
    case ReadyState::unspecified:
      return "Unspecified";
    case ReadyState::connecting:
      return "Connecting";
    case ReadyState::open:
      return "Open";
    case ReadyState::closing:
      return "Closing";
    case ReadyState::closed:
      return "Closed";
  }
  return "Unspecified";
}

bool is_down(ConnectionState state) {
  return static_cast<std::uint8_t>(state) >= 4;
}

}  // namespace zurera::platform::webrtc
