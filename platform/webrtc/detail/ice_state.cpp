#include "platform/webrtc/detail/ice_state.hpp"

#include <initializer_list>

#include "platform/webrtc/detail/gst.hpp"

namespace zurera::platform::webrtc::detail {

namespace {

// "host 192.0.2.2:42012"
std::string candidate_text(const GstWebRTCICECandidateStats* stats) {
  std::string address = stats->ipaddr ? stats->ipaddr : "";
  if (address.find(':') != std::string::npos) address = "[" + address + "]";
  return std::string(stats->type ? stats->type : "") + " " + address + ":" + std::to_string(stats->port);
}

// A property that holds an object, or null; the caller unrefs it.
GObject* object_property(gpointer object, const char* name) {
  if (!object || !g_object_class_find_property(G_OBJECT_GET_CLASS(object), name)) return nullptr;
  GObject* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  return value;
}

}  // namespace

std::string_view component_state_word(unsigned state) {
  static constexpr std::string_view kWords[] = {"disconnected", "gathering", "connecting",
                                                "connected",    "ready",     "failed"};
  return state < std::size(kWords) ? kWords[state] : "unknown";
}

std::optional<std::string> selected_pair(GstElement* webrtcbin) {
  // The data channels' transport: SCTP over DTLS over ICE, and the ICE stream under it.
  GObject* ice = object_property(webrtcbin, "ice-agent");
  GObject* sctp = object_property(webrtcbin, "sctp-transport");
  GObject* dtls = object_property(sctp, "transport");
  GObject* transport = object_property(dtls, "transport");
  GObject* stream = object_property(transport, "stream");
  std::optional<std::string> text;
  GstWebRTCICECandidateStats* local = nullptr;
  GstWebRTCICECandidateStats* remote = nullptr;
  if (ice && stream &&
      gst_webrtc_ice_get_selected_pair(GST_WEBRTC_ICE(ice), GST_WEBRTC_ICE_STREAM(stream), &local, &remote) &&
      local && remote) {
    text = candidate_text(local) + " -> " + candidate_text(remote);
  }
  if (local) gst_webrtc_ice_candidate_stats_free(local);
  if (remote) gst_webrtc_ice_candidate_stats_free(remote);
  for (GObject* object : {stream, transport, dtls, sctp, ice}) {
    if (object) g_object_unref(object);
  }
  return text;
}

}  // namespace zurera::platform::webrtc::detail
