#pragma once
// A complete session description: its kind and its SDP text.
#include <string>

namespace zurera::platform::webrtc {

enum class SdpType { offer, answer };

struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;
};

}  // namespace zurera::platform::webrtc
