/*
 * Turns gossip messages into JSON bytes and back, and cuts catalog updates down towards the size
 * limit for publishing. The record tables describe each alternative's fields, and the family table
 * adds the tag that tells them apart. Fitting is a separate step that serializing does not
 * perform, so an update has to be fitted before it is serialized.
 */
#include "p2p_protocol/gossip_message.hpp"

#include "p2p_protocol/detail/catalog_record_json.hpp"
#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;
using GM = GossipMessage;

// Uses the body shared with the stream message, so a field added there changes both carriers at
// once.
const json::Record<GM::CatalogUpdate>& json_record(json::For<GM::CatalogUpdate>) {
  static const auto record = detail::catalog_body_record<GM::CatalogUpdate>("CatalogUpdate");
  return record;
}

const json::Record<GM::ModelStartRequest>& json_record(json::For<GM::ModelStartRequest>) {
  using M = GM::ModelStartRequest;
  static const auto record = json::Record<M>("ModelStartRequest")
                                 .required("req_id", &M::req_id)
                                 .required("model", &M::model)
                                 .required("requested_by", &M::requested_by);
  return record;
}

// The two defaulted fields sit last because the array form can only be shortened from its end: it
// has 5 to 7 elements.
const json::Record<GM::ModelStartOffer>& json_record(json::For<GM::ModelStartOffer>) {
  using M = GM::ModelStartOffer;
  static const auto record = json::Record<M>("ModelStartOffer")
                                 .required("req_id", &M::req_id)
                                 .required("model", &M::model)
                                 .required("provider_peer", &M::provider_peer)
                                 .required("requested_by", &M::requested_by)
                                 .required("estimated_vram_mb", &M::estimated_vram_mb)
                                 .defaulted("disk_size_mb", &M::disk_size_mb)
                                 .defaulted("run_on_requester", &M::run_on_requester);
  return record;
}

// Only req_id and status are required, so the array form may stop after 2 of its 5 elements.
const json::Record<GM::ModelStartProgress>& json_record(json::For<GM::ModelStartProgress>) {
  using M = GM::ModelStartProgress;
  static const auto record = json::Record<M>("ModelStartProgress")
                                 .required("req_id", &M::req_id)
                                 .required("status", &M::status)
                                 .defaulted("progress_pct", &M::progress_pct)
                                 .defaulted("provider_peer", &M::provider_peer)
                                 .defaulted("message", &M::message);
  return record;
}

const json::Record<GM::ModelStartRespond>& json_record(json::For<GM::ModelStartRespond>) {
  using M = GM::ModelStartRespond;
  static const auto record = json::Record<M>("ModelStartRespond")
                                 .required("req_id", &M::req_id)
                                 .required("accept", &M::accept)
                                 .required("provider_peer", &M::provider_peer);
  return record;
}

const json::Family<GM::Value>& json_family(json::For<GM::Value>) {
  static const auto family =
      json::Family<GM::Value>("GossipMessage")
          .variant<GM::CatalogUpdate>("catalog_update", "CatalogUpdate")
          .variant<GM::ModelStartRequest>("model_start_request", "ModelStartRequest")
          .variant<GM::ModelStartOffer>("model_start_offer", "ModelStartOffer")
          .variant<GM::ModelStartProgress>("model_start_progress", "ModelStartProgress")
          .variant<GM::ModelStartRespond>("model_start_respond", "ModelStartRespond");
  return family;
}

Result<std::vector<std::uint8_t>> serialize_gossip_message(const GossipMessage& message) {
  const std::string text = json::write(message.value);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Result<GossipMessage> decode_gossip_message(std::span<const std::uint8_t> data) {
  // Views the caller's bytes as text without copying them; the decoded message owns its strings,
  // so it does not depend on the buffer afterwards.
  auto value =
      json::read<GM::Value>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!value) return fail(std::move(value.error()));
  return GossipMessage{std::move(*value)};
}

void fit_catalog_gossip(GossipMessage& message) {
  // Points into the message itself, so each cut below shows up when fits writes the text again.
  auto* update = std::get_if<GM::CatalogUpdate>(&message.value);
  if (!update) return;
  const auto fits = [&] { return json::write(message.value).size() <= kCatalogGossipLimit; };
  while (!fits()) {
    if (update->gpu_host) {
      update->gpu_host.reset();
    } else if (update->peer_info) {
      update->peer_info.reset();
    } else if (update->models.size() >= 2) {
      // Halving keeps the front of the list and rounds down: 9 models become 4, then 2, then 1,
      // for as long as the text is still too long.
      update->models.resize(update->models.size() / 2);
    } else {
      // With one model or none left there is nothing more to halve, so the list is emptied. The
      // return ends the loop, which would otherwise never finish if the remaining fields alone
      // were over the limit.
      update->models.clear();
      return;
    }
  }
}

}  // namespace zurera
