#include "api/status_sources.hpp"

namespace zurera {

void apply_lobby_record(const LobbyStatusRecord& record, RuntimeViews& views,
                        std::vector<ClusterStatusView>& clusters) {
  for (const ModelStartRequest& r : record.model_start_requests) {
    views.model_start_requests.push_back(ModelStartRequestView{r.req_id, r.model, r.cluster_id, r.swarm_id, r.status,
                                                               r.progress_pct, r.provider_peer, r.peers, r.message,
                                                               r.updated_at_unix});
  }
  for (const IncomingModelOffer& o : record.incoming_model_offers) {
    views.incoming_model_offers.push_back(IncomingModelOfferView{o.req_id, o.model, o.cluster_id, o.swarm_id,
                                                                 o.requested_by, o.estimated_vram_mb, o.disk_size_mb,
                                                                 o.run_on_requester, o.received_at_unix});
  }
  for (const IncomingConnectionOffer& o : record.incoming_connection_offers) {
    views.incoming_connection_offers.push_back(IncomingConnectionOfferView{
        o.req_id, o.model, o.cluster_id.empty() ? std::nullopt : std::optional(o.cluster_id), o.requested_by,
        o.received_at_unix});
  }
  if (!record.cluster_statuses.empty()) clusters = record.cluster_statuses;
}

std::vector<LocalModelRunView> local_run_views(const std::vector<ModelRunView>& runs) {
  std::vector<LocalModelRunView> out;
  out.reserve(runs.size());
  for (const ModelRunView& run : runs) {
    out.push_back(LocalModelRunView{run.job_id, run.model, run.status, run.progress_pct, run.message,
                                    run.updated_at_unix});
  }
  return out;
}

}  // namespace zurera
