// Feeds arbitrary bytes to every reader of the lobby's replies: none may crash,
// and a registration reply that reads keeps its ids in the canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/cluster_response.hpp"
#include "lobby/lobby_records.hpp"
#include "peer_core/ip_location.hpp"
#include "platform/json/json.hpp"
#include "tx_db/transaction_view.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reply = zurera::read_register_peer_response(text)) {
    if (reply->peer_id.to_string().size() != 36) std::abort();
  }
  (void)zurera::read_lobby_config_response(text);
  (void)zurera::read_ice_servers_response(text);
  (void)zurera::read_bootnodes_response(text);
  (void)zurera::read_presence_peers_response(text);
  (void)zurera::read_service_credits_response(text);
  (void)zurera::read_cluster_list(text);
  (void)zurera::platform::json::read<zurera::ClusterResponse>(text);
  (void)zurera::platform::json::read<std::vector<zurera::TransactionView>>(text);
  (void)zurera::peer_info_from_ip_api(text);
  return 0;
}
