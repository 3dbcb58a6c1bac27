/*
 * Holds the state that the data channels of all clusters share and answers questions about it. The
 * constructor turns the service context into a road once, and later calls reuse it. The ranking of
 * providers works on the request table under its lock, and proofs go through a cache with a lock
 * of its own.
 */
#include "cluster/dc_context.hpp"

#include "cluster/dc_serving.hpp"
#include "sidecar/vault_client.hpp"

namespace zurera {

namespace {

SharedRoadContext data_channel_road(const DataChannelServiceContext& context) {
  auto road = make_road_context(context.tx_db, context.config, context.llm_registry, context.request_rates);
  road->usage_sink = context.usage_sink;
  // The closure holds its own share of the vault endpoint, so it does not refer back to the
  // context it was made from.
  road->vault = [endpoint = context.vault](EncryptedProxyRequest request) {
    return forward_dc_request_to_vault(endpoint, std::move(request));
  };
  return road;
}

}  // namespace

DataChannelBooks::DataChannelBooks(DataChannelServiceContext context)
    : context_(std::move(context)), road_(data_channel_road(context_)) {}

std::string DataChannelBooks::own_peer_id() const {
  if (!context_.config) return {};
  // A configuration without a peer id gives the same empty string as having no configuration.
  return context_.config->read([](const ClientConfig& config) { return config.peer_id.value_or(""); });
}

ClientConfig DataChannelBooks::config() const {
  if (!context_.config) return ClientConfig{};
  return context_.config->read([](const ClientConfig& config) { return config; });
}

ProviderStanding DataChannelBooks::standing_for(const ClusterId& cluster_id) {
  // A friend's server failed when its error begins so, or its vault's exchange did.
  std::vector<std::string> server_prefixes = {std::string(kDcServerFailurePrefix),
                                              std::string(kVaultIpcErrorPrefix)};
  return ProviderStanding("Cluster " + cluster_id.str(), std::move(server_prefixes));
}

ProvidersBehind DataChannelBooks::providers_behind(const ClusterId& cluster_id) {
  return with_standing(cluster_id, [](SentDcRequests& sent, ProviderStanding& standing) {
    // The requests in flight: a friend may have stalled.
    std::vector<const RelayedReply*> in_flight;
    in_flight.reserve(sent.size());
    for (const auto& [req_id, request] : sent) in_flight.push_back(&request.reply);
    return standing.ranked_behind(std::chrono::steady_clock::now(), in_flight);
  });
}

bool DataChannelBooks::admit_proof(const ProxyAuthProof& proof, const std::string& remote_peer,
                                   const std::string& req_id) {
  std::lock_guard lock(proofs_mutex_);
  return proofs_.admit(proof, remote_peer, req_id, proxy_auth_now());
}

}  // namespace zurera
