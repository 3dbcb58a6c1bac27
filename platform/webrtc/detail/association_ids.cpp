#include "platform/webrtc/detail/association_ids.hpp"

#include <mutex>
#include <string_view>
#include <vector>

#include "platform/webrtc/detail/gst.hpp"

namespace zurera::platform::webrtc::detail {

namespace {

// The ids taken, and where the next search starts: an id given back is
// taken again only after every other free one, so an association that
// outlives its connection a while is never met by the next connection.
struct Ids {
  std::mutex mutex;
  std::vector<bool> taken = std::vector<bool>(kKeeperAssociationId, false);
  unsigned next = 0;
};

Ids& ids() {
  static Ids table;
  return table;
}

std::optional<unsigned> take_id() {
  Ids& table = ids();
  std::lock_guard lock(table.mutex);
  for (unsigned step = 0; step < kKeeperAssociationId; ++step) {
    const unsigned id = (table.next + step) % kKeeperAssociationId;
    if (table.taken[id]) continue;
    table.taken[id] = true;
    table.next = (id + 1) % kKeeperAssociationId;
    return id;
  }
  return std::nullopt;
}

// webrtcbin's SCTP decoder and encoder (its children), while both still wait
// in the state they were made in; the caller unrefs them.
struct SctpElements {
  GstElement* decoder = nullptr;
  GstElement* encoder = nullptr;
};

SctpElements sctp_elements(GstElement* webrtcbin) {
  SctpElements found;
  GstIterator* children = gst_bin_iterate_elements(GST_BIN(webrtcbin));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(children, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        const std::string_view kind = factory ? GST_OBJECT_NAME(factory) : "";
        GstElement** slot = kind == "sctpdec" ? &found.decoder : kind == "sctpenc" ? &found.encoder : nullptr;
        if (slot && !*slot) *slot = GST_ELEMENT(gst_object_ref(element));
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        for (GstElement* element : {found.decoder, found.encoder}) {
          if (element) gst_object_unref(element);
        }
        found = {};
        gst_iterator_resync(children);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(children);
  return found;
}

bool not_started(GstElement* element) {
  GstState state = GST_STATE_VOID_PENDING;
  GstState pending = GST_STATE_VOID_PENDING;
  gst_element_get_state(element, &state, &pending, 0);
  return state == GST_STATE_NULL && pending == GST_STATE_VOID_PENDING;
}

}  // namespace

std::optional<unsigned> assign_association_id(GstElement* webrtcbin) {
  if (!webrtcbin) return std::nullopt;
  const SctpElements sctp = sctp_elements(webrtcbin);
  std::optional<unsigned> id;
  if (sctp.decoder && sctp.encoder && not_started(sctp.decoder) && not_started(sctp.encoder)) {
    id = take_id();
    if (id) {
      g_object_set(sctp.decoder, "sctp-association-id", guint(*id), nullptr);
      g_object_set(sctp.encoder, "sctp-association-id", guint(*id), nullptr);
    }
  }
  for (GstElement* element : {sctp.decoder, sctp.encoder}) {
    if (element) gst_object_unref(element);
  }
  return id;
}

void release_association_id(unsigned id) {
  Ids& table = ids();
  std::lock_guard lock(table.mutex);
  if (id < table.taken.size()) table.taken[id] = false;
}

}  // namespace zurera::platform::webrtc::detail
