#include "network/lobby_state.hpp"

#include <algorithm>

namespace zurera {

namespace {

template <typename T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

template <typename Record>
void replace_by_req_id(std::vector<Record>& list, Record record) {
  std::erase_if(list, [&](const Record& existing) { return existing.req_id == record.req_id; });
  list.push_back(std::move(record));
}

}  // namespace

nlohmann::ordered_json to_json_value(const IncomingConnectionOffer& offer) {
  return {{"req_id", offer.req_id},
          {"model", offer.model},
          {"requested_by", offer.requested_by},
          {"cluster_id", offer.cluster_id},
          {"received_at_unix", offer.received_at_unix}};
}

nlohmann::ordered_json to_json_value(const IncomingModelOffer& offer) {
  return {{"req_id", offer.req_id},
          {"model", offer.model},
          {"cluster_id", optional_value(offer.cluster_id)},
          {"swarm_id", optional_value(offer.swarm_id)},
          {"requested_by", offer.requested_by},
          {"estimated_vram_mb", offer.estimated_vram_mb},
          {"disk_size_mb", optional_value(offer.disk_size_mb)},
          {"received_at_unix", offer.received_at_unix},
          {"run_on_requester", offer.run_on_requester}};
}

nlohmann::ordered_json to_json_value(const ModelStartRequest& request) {
  return {{"req_id", request.req_id},
          {"model", request.model},
          {"cluster_id", optional_value(request.cluster_id)},
          {"swarm_id", optional_value(request.swarm_id)},
          {"status", request.status},
          {"progress_pct", optional_value(request.progress_pct)},
          {"provider_peer", optional_value(request.provider_peer)},
          {"message", optional_value(request.message)},
          {"updated_at_unix", request.updated_at_unix},
          {"peers", optional_value(request.peers)}};
}

LobbyStatusRecord LobbyState::status_record() {
  return with([](LobbyState& s) {
    return LobbyStatusRecord{s.gpu_host,          s.local_models,          s.local_model_collisions,
                             s.model_start_requests, s.incoming_model_offers, s.incoming_connection_offers,
                             s.cluster_statuses};
  });
}

void LobbyState::put_connection_offer(IncomingConnectionOffer offer) {
  with([&](LobbyState& s) { replace_by_req_id(s.incoming_connection_offers, std::move(offer)); });
}

void LobbyState::put_model_offer(IncomingModelOffer offer) {
  with([&](LobbyState& s) { replace_by_req_id(s.incoming_model_offers, std::move(offer)); });
}

void LobbyState::put_model_start_request(ModelStartRequest request) {
  with([&](LobbyState& s) { replace_by_req_id(s.model_start_requests, std::move(request)); });
}

}  // namespace zurera
