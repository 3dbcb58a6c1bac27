#pragma once
// The ids of the process's SCTP associations. GStreamer's SCTP elements find
// their association by id in a table of the whole process, and webrtcbin
// draws each connection's id at random (from 0 to 65534): two connections of
// one process that drew the same id share one association, and the later
// one's channel never opens ("Association already in use"). In a burst of
// connections (a cluster's cold start makes 14 in each peer) that happened in
// about one cold start of eight friends in fifteen. Each connection here
// gives its SCTP elements an id that no other connection of the process
// holds, before they start.
#include <optional>

struct _GstElement;

namespace zurera::platform::webrtc::detail {

// The association held for the life of the process (gst.cpp); no connection takes its id.
inline constexpr unsigned kKeeperAssociationId = 65535;

// Gives webrtcbin's SCTP elements an id of their own once it has made them
// (they are made with the first description) and while they have not
// started; returns the id, to be given back once the pipeline has stopped,
// or nullopt when there was nothing to give it to (yet), which a later call
// may still do.
std::optional<unsigned> assign_association_id(_GstElement* webrtcbin);
void release_association_id(unsigned id);

}  // namespace zurera::platform::webrtc::detail
