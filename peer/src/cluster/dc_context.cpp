#include "cluster/dc_context.hpp"

#include "sidecar/vault_client.hpp"

namespace zurera {

namespace {

SharedRoadContext data_channel_road(const DataChannelServiceContext& context) {
  auto road = make_road_context(context.tx_db, context.config, context.llm_registry, context.request_rates);
  road->usage_sink = context.usage_sink;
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
  return context_.config->read([](const ClientConfig& config) { return config.peer_id.value_or(""); });
}

ClientConfig DataChannelBooks::config() const {
  if (!context_.config) return ClientConfig{};
  return context_.config->read([](const ClientConfig& config) { return config; });
}

bool DataChannelBooks::admit_proof(const ProxyAuthProof& proof, const std::string& remote_peer,
                                   const std::string& req_id) {
  std::lock_guard lock(proofs_mutex_);
  return proofs_.admit(proof, remote_peer, req_id, proxy_auth_now());
}

}  // namespace zurera
