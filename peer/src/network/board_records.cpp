/*
 * Writes the four board records as JSON objects, field by field in a fixed order, through small
 * helpers that hand each value to the codec of its own type. Reading is refused for all four with
 * the same error, so the codecs have both halves of the interface but work in one direction only.
 */
#include "network/board_records.hpp"

#include "platform/json/codec.hpp"

namespace zurera::platform::json {

namespace {

template <class T>
void field(Writer& w, std::string_view key, const T& value) {
  // The key must come directly before its value, so the two writes are kept together here.
  w.key(key);
  Codec<T>::write(w, value);
}

template <class T>
void field_if(Writer& w, std::string_view key, const std::optional<T>& value) {
  // Presence is tested, not the value: a progress of 0 or a run_on_requester of false is still
  // written. The key is skipped along with the value, so the object holds no null for it.
  if (value) field(w, key, *value);
}

void network_field(Writer& w, const NetworkRef& network) {
  // The kind picks the key, so exactly one of the two appears: a swarm with id "s1" gives
  // "swarm_id": "s1" and no "cluster_id".
  field(w, network.kind == NetworkRef::Kind::swarm ? "swarm_id" : "cluster_id", network.id);
}

// Reports the failure through the reader and returns its result, leaving the target record
// untouched.
bool written_only(Reader& r) {
  return r.fail_invalid_type("a value written by this peer only");
}

}  // namespace

bool Codec<IncomingConnectionOffer>::read(Reader& r, IncomingConnectionOffer&) {
  return written_only(r);
}
bool Codec<IncomingModelOffer>::read(Reader& r, IncomingModelOffer&) {
  return written_only(r);
}
bool Codec<ModelStartRequest>::read(Reader& r, ModelStartRequest&) {
  return written_only(r);
}
bool Codec<LocalModelRunView>::read(Reader& r, LocalModelRunView&) {
  return written_only(r);
}

void Codec<IncomingConnectionOffer>::write(Writer& w, const IncomingConnectionOffer& v) {
  w.begin_object();
  field(w, "req_id", v.req_id);
  field(w, "model", v.model);
  network_field(w, v.network);
  field(w, "requested_by", v.requested_by);
  field(w, "received_at_unix", v.received_at_unix);
  w.end_object();
}

void Codec<IncomingModelOffer>::write(Writer& w, const IncomingModelOffer& v) {
  w.begin_object();
  field(w, "req_id", v.req_id);
  field(w, "model", v.model);
  network_field(w, v.network);
  field(w, "requested_by", v.requested_by);
  // A plain number, not an optional, so it appears even when it is 0, unlike the disk size below.
  field(w, "estimated_vram_mb", v.estimated_vram_mb);
  field_if(w, "disk_size_mb", v.disk_size_mb);
  field_if(w, "run_on_requester", v.run_on_requester);
  field(w, "received_at_unix", v.received_at_unix);
  w.end_object();
}

void Codec<ModelStartRequest>::write(Writer& w, const ModelStartRequest& v) {
  w.begin_object();
  field(w, "req_id", v.req_id);
  field(w, "model", v.model);
  network_field(w, v.network);
  field(w, "status", v.status);
  field_if(w, "progress_pct", v.progress_pct);
  field_if(w, "provider_peer", v.provider_peer);
  // A list that is present but empty is still written; only an absent one is left out.
  field_if(w, "peers", v.peers);
  field_if(w, "message", v.message);
  field(w, "updated_at_unix", v.updated_at_unix);
  w.end_object();
}

// A failed run without a percentage has no "progress_pct" key at all, which keeps it distinct from
// a run standing at 0.
void Codec<LocalModelRunView>::write(Writer& w, const LocalModelRunView& v) {
  w.begin_object();
  field(w, "job_id", v.job_id);
  field(w, "model", v.model);
  field(w, "status", v.status);
  field_if(w, "progress_pct", v.progress_pct);
  field_if(w, "message", v.message);
  field(w, "updated_at_unix", v.updated_at_unix);
  w.end_object();
}

}  // namespace zurera::platform::json
