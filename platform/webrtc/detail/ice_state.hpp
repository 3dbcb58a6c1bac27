#pragma once
// What a peer connection says of its ICE transport in the lines it logs as
// the transport changes state: libnice's component states and the candidate
// pair in use.
#include <gst/gst.h>

#include <optional>
#include <string>
#include <string_view>

namespace zurera::platform::webrtc::detail {

// libnice's word for a component state ("ready", "failed", ...).
std::string_view component_state_word(unsigned state);

// "host 192.0.2.2:42012 -> host 192.0.2.2:40178": the candidate pair the
// data channels' transport uses (local, remote), when it has one.
std::optional<std::string> selected_pair(GstElement* webrtcbin);

}  // namespace zurera::platform::webrtc::detail
