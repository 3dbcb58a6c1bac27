/*
 * Turns lobby messages into JSON text and back. Each message type has a json_record table that
 * pairs wire names with fields, and json_family ties those tables to tags, so that a message can
 * be written or recognised through the variant PM::Value. The three functions at the end are the
 * entry points: two convert a whole ProtocolMessage, and one wraps a bare usage report as a
 * message first. Tables and family are function-local statics, built once on first use and shared
 * afterwards. A new message type needs its struct, a place in the variant, a table and a family
 * entry.
 */
#include "p2p_protocol/protocol_message.hpp"

#include "p2p_protocol/gpu_wire.hpp"
#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;
using PM = ProtocolMessage;

// Every optional field may also be left off the end of the array form.

const json::Record<PM::Registered>& json_record(json::For<PM::Registered>) {
  using M = PM::Registered;
  // Each alias call names the member just before it, so room_id stands for cluster_id and
  // room_name for cluster_name. A new member must not be put between a member and its alias, or
  // the second name would move to the new one. In the array form names play no part: cluster_id is
  // simply the second value.
  static const auto record = json::Record<M>("Registered")
                                 .required("name", &M::name)
                                 .required("cluster_id", &M::cluster_id)
                                 .alias("room_id")
                                 .defaulted("cluster_name", &M::cluster_name)
                                 .alias("room_name")
                                 .defaulted("required_attestation_flags", &M::required_attestation_flags)
                                 .defaulted("ice_servers", &M::ice_servers);
  return record;
}

const json::Record<PM::UpdatePeerInfo>& json_record(json::For<PM::UpdatePeerInfo>) {
  using M = PM::UpdatePeerInfo;
  // Has the same five members as PeerInfo, but city and country are defaulted here, so an array
  // may stop after asn with three values, where PeerInfo asks for all five.
  static const auto record = json::Record<M>("UpdatePeerInfo")
                                 .required("lat", &M::lat)
                                 .required("lon", &M::lon)
                                 .required("asn", &M::asn)
                                 .defaulted("city", &M::city)
                                 .defaulted("country", &M::country);
  return record;
}

const json::Record<PM::UpdateModels>& json_record(json::For<PM::UpdateModels>) {
  using M = PM::UpdateModels;
  // The models list must be present even when it is empty, while gpu_host and accepting_jobs may
  // be missing. In the array form accepting_jobs is third, so a sender that gives it must also
  // fill the gpu_host place.
  static const auto record = json::Record<M>("UpdateModels")
                                 .required("models", &M::models)
                                 .defaulted("gpu_host", &M::gpu_host)
                                 .defaulted("accepting_jobs", &M::accepting_jobs);
  return record;
}

const json::Record<PM::AvailableModels>& json_record(json::For<PM::AvailableModels>) {
  // The sole member is required, so having no models is expressed as an empty list and not by
  // leaving models out.
  static const auto record =
      json::Record<PM::AvailableModels>("AvailableModels").required("models", &PM::AvailableModels::models);
  return record;
}

const json::Record<PM::GetPeersForModel>& json_record(json::For<PM::GetPeersForModel>) {
  using M = PM::GetPeersForModel;
  // RequestPeerConnect has the same two members in the same order; only the message tag tells the
  // two apart.
  static const auto record =
      json::Record<M>("GetPeersForModel").required("req_id", &M::req_id).required("model", &M::model);
  return record;
}

const json::Record<PM::PeersForModel>& json_record(json::For<PM::PeersForModel>) {
  using M = PM::PeersForModel;
  // peers is required, so a reply that found nobody carries an empty list. A text without the
  // member fails to read.
  static const auto record = json::Record<M>("PeersForModel")
                                 .required("req_id", &M::req_id)
                                 .required("model", &M::model)
                                 .required("peers", &M::peers);
  return record;
}

const json::Record<PM::RequestPeerConnect>& json_record(json::For<PM::RequestPeerConnect>) {
  using M = PM::RequestPeerConnect;
  // req_id is the first value in this and the related connect messages, which lets an answer be
  // matched to its request.
  static const auto record =
      json::Record<M>("RequestPeerConnect").required("req_id", &M::req_id).required("model", &M::model);
  return record;
}

const json::Record<PM::ConnectOffer>& json_record(json::For<PM::ConnectOffer>) {
  using M = PM::ConnectOffer;
  // The flags come last and are defaulted, so an offer without them still reads: three values are
  // enough in the array form, and the field then stays empty instead of becoming 0.
  static const auto record =
      json::Record<M>("ConnectOffer")
          .required("req_id", &M::req_id)
          .required("model", &M::model)
          .required("requested_by", &M::requested_by)
          .defaulted("requested_by_attestation_flags", &M::requested_by_attestation_flags);
  return record;
}

const json::Record<PM::RespondConnectOffer>& json_record(json::For<PM::RespondConnectOffer>) {
  using M = PM::RespondConnectOffer;
  // accept is required on the wire although the struct starts it as false, so a missing answer is
  // a read error and not a silent refusal.
  static const auto record =
      json::Record<M>("RespondConnectOffer").required("req_id", &M::req_id).required("accept", &M::accept);
  return record;
}

const json::Record<PM::ConnectUpdate>& json_record(json::For<PM::ConnectUpdate>) {
  using M = PM::ConnectUpdate;
  // Three required members are followed by three defaulted ones. An array that carries the flags,
  // its sixth value, must also fill the places of provider_peer and message.
  static const auto record = json::Record<M>("ConnectUpdate")
                                 .required("req_id", &M::req_id)
                                 .required("model", &M::model)
                                 .required("status", &M::status)
                                 .defaulted("provider_peer", &M::provider_peer)
                                 .defaulted("message", &M::message)
                                 .defaulted("provider_attestation_flags", &M::provider_attestation_flags);
  return record;
}

const json::Record<PM::Route>& json_record(json::For<PM::Route>) {
  using M = PM::Route;
  // The order is to, then from. Both are strings, so swapping these two lines would still read
  // array-form messages without error, but with sender and receiver exchanged.
  static const auto record = json::Record<M>("Route")
                                 .required("to", &M::to)
                                 .required("from", &M::from)
                                 .required("payload", &M::payload);
  return record;
}

const json::Record<PM::ReportTokenUsage>& json_record(json::For<PM::ReportTokenUsage>) {
  using M = PM::ReportTokenUsage;
  // All twelve members are required, so a report without a counter fails to read, and a counter of
  // zero has to be sent as 0. token_usage_report_to_json writes through this same table.
  static const auto record = json::Record<M>("ReportTokenUsage")
                                 .required("req_id", &M::req_id)
                                 .required("role", &M::role)
                                 .required("peer_id", &M::peer_id)
                                 .required("remote_peer_id", &M::remote_peer_id)
                                 .required("model", &M::model)
                                 .required("path", &M::path)
                                 .required("prompt_tokens", &M::prompt_tokens)
                                 .required("completion_tokens", &M::completion_tokens)
                                 .required("total_tokens", &M::total_tokens)
                                 .required("bytes_sent", &M::bytes_sent)
                                 .required("bytes_received", &M::bytes_received)
                                 .required("duration_ms", &M::duration_ms);
  return record;
}

const json::Record<PM::RequestModelStart>& json_record(json::For<PM::RequestModelStart>) {
  using M = PM::RequestModelStart;
  // As in Registered, room_id is a second name for cluster_id and has to follow it directly.
  static const auto record = json::Record<M>("RequestModelStart")
                                 .required("req_id", &M::req_id)
                                 .required("model", &M::model)
                                 .required("cluster_id", &M::cluster_id)
                                 .alias("room_id")
                                 .defaulted("gpu_host", &M::gpu_host);
  return record;
}

const json::Record<PM::ModelStartUpdate>& json_record(json::For<PM::ModelStartUpdate>) {
  using M = PM::ModelStartUpdate;
  // Without write_null, an absent progress_pct is left out of the object here, unlike in
  // ReportModelStartProgress. In the array form message is the seventh value, so the three
  // optional places before it must be filled to reach it.
  static const auto record = json::Record<M>("ModelStartUpdate")
                                 .required("req_id", &M::req_id)
                                 .required("model", &M::model)
                                 .required("status", &M::status)
                                 .defaulted("progress_pct", &M::progress_pct)
                                 .defaulted("provider_peer", &M::provider_peer)
                                 .defaulted("peers", &M::peers)
                                 .defaulted("message", &M::message);
  return record;
}

const json::Record<PM::ModelStartOffer>& json_record(json::For<PM::ModelStartOffer>) {
  using M = PM::ModelStartOffer;
  // The size estimate is required while disk_size_mb and run_on_requester may be missing, so four
  // values make a complete array. Missing ones stay empty, which the receiver can tell from 0 and
  // false.
  static const auto record = json::Record<M>("ModelStartOffer")
                                 .required("req_id", &M::req_id)
                                 .required("model", &M::model)
                                 .required("requested_by", &M::requested_by)
                                 .required("estimated_vram_mb", &M::estimated_vram_mb)
                                 .defaulted("disk_size_mb", &M::disk_size_mb)
                                 .defaulted("run_on_requester", &M::run_on_requester);
  return record;
}

const json::Record<PM::RespondModelStart>& json_record(json::For<PM::RespondModelStart>) {
  using M = PM::RespondModelStart;
  // Same members as RespondConnectOffer, kept as a separate type so that the tag shows which kind
  // of offer is being answered.
  static const auto record =
      json::Record<M>("RespondModelStart").required("req_id", &M::req_id).required("accept", &M::accept);
  return record;
}

const json::Record<PM::ReportModelStartProgress>& json_record(json::For<PM::ReportModelStartProgress>) {
  using M = PM::ReportModelStartProgress;
  // write_null acts on the member just before it, so it has to stay directly after progress_pct. A
  // report with no percentage and no message thus writes progress_pct as null but leaves message
  // out.
  static const auto record =
      json::Record<M>("ReportModelStartProgress")
          .required("req_id", &M::req_id)
          .required("status", &M::status)
          // A report without a percentage says so: a lobby reads the member in every report.
          .defaulted("progress_pct", &M::progress_pct)
          .write_null()
          .defaulted("message", &M::message);
  return record;
}

const json::Record<PM::ReportPeer>& json_record(json::For<PM::ReportPeer>) {
  using M = PM::ReportPeer;
  // reason may be missing, so the target alone makes a complete report.
  static const auto record = json::Record<M>("ReportPeer")
                                 .required("target_peer_id", &M::target_peer_id)
                                 .defaulted("reason", &M::reason);
  return record;
}

const json::Record<PM::PeerReportAck>& json_record(json::For<PM::PeerReportAck>) {
  using M = PM::PeerReportAck;
  // banned travels beside the count, so a reader takes the decision from the message and needs no
  // threshold of its own.
  static const auto record = json::Record<M>("PeerReportAck")
                                 .required("target_peer_id", &M::target_peer_id)
                                 .required("report_count", &M::report_count)
                                 .required("banned", &M::banned);
  return record;
}

const json::Record<PM::PeerBanned>& json_record(json::For<PM::PeerBanned>) {
  using M = PM::PeerBanned;
  // The member is called peer_id here but target_peer_id in ReportPeer and PeerReportAck; the
  // names are not interchangeable.
  static const auto record = json::Record<M>("PeerBanned")
                                 .required("peer_id", &M::peer_id)
                                 .required("report_count", &M::report_count);
  return record;
}

const json::Family<PM::Value>& json_family(json::For<PM::Value>) {
  // Covers the twenty alternatives of PM::Value, each with a lower-case name and one spelled like
  // its type. Both strings are part of the protocol, so renaming a C++ struct must leave them as
  // they are.
  static const auto family =
      json::Family<PM::Value>("ProtocolMessage")
          .variant<PM::Registered>("registered", "Registered")
          .variant<PM::UpdatePeerInfo>("updatepeerinfo", "UpdatePeerInfo")
          .variant<PM::UpdateModels>("updatemodels", "UpdateModels")
          .variant<PM::AvailableModels>("availablemodels", "AvailableModels")
          .variant<PM::GetPeersForModel>("getpeersformodel", "GetPeersForModel")
          .variant<PM::PeersForModel>("peersformodel", "PeersForModel")
          .variant<PM::RequestPeerConnect>("requestpeerconnect", "RequestPeerConnect")
          .variant<PM::ConnectOffer>("connectoffer", "ConnectOffer")
          .variant<PM::RespondConnectOffer>("respondconnectoffer", "RespondConnectOffer")
          .variant<PM::ConnectUpdate>("connectupdate", "ConnectUpdate")
          .variant<PM::Route>("route", "Route")
          .variant<PM::ReportTokenUsage>("reporttokenusage", "ReportTokenUsage")
          .variant<PM::RequestModelStart>("requestmodelstart", "RequestModelStart")
          .variant<PM::ModelStartUpdate>("modelstartupdate", "ModelStartUpdate")
          .variant<PM::ModelStartOffer>("modelstartoffer", "ModelStartOffer")
          .variant<PM::RespondModelStart>("respondmodelstart", "RespondModelStart")
          .variant<PM::ReportModelStartProgress>("reportmodelstartprogress", "ReportModelStartProgress")
          .variant<PM::ReportPeer>("reportpeer", "ReportPeer")
          .variant<PM::PeerReportAck>("peerreportack", "PeerReportAck")
          .variant<PM::PeerBanned>("peerbanned", "PeerBanned");
  return family;
}

std::string protocol_message_to_json(const ProtocolMessage& message) {
  // Passes the variant and not the wrapper, because json_family is defined for PM::Value.
  return json::write(message.value);
}

Result<ProtocolMessage> protocol_message_from_json(std::string_view text) {
  auto value = json::read<PM::Value>(text);
  // A text that fails to read passes its error on unchanged, and no partly filled message reaches
  // the caller.
  if (!value) return fail(std::move(value.error()));
  return ProtocolMessage{std::move(*value)};
}

std::string token_usage_report_to_json(const TokenUsageReport& report) {
  // Writing the report directly would select its plain record and lose the message tag. Building
  // the variant in place makes the family write it, at the price of one copy of the report.
  return json::write(PM::Value(std::in_place_type<PM::ReportTokenUsage>, report));
}

}  // namespace zurera
