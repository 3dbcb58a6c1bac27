/*
 * Gives ProxyAuthProof its JSON table with all three members required; it only maps the fields, so
 * checking the mac and timestamp is left to the code that receives the proof.
 */
#include "p2p_protocol/proxy_auth_proof.hpp"

#include "platform/json/json.hpp"

namespace zurera {

namespace json = platform::json;

const json::Record<ProxyAuthProof>& json_record(json::For<ProxyAuthProof>) {
  static const auto record = json::Record<ProxyAuthProof>("ProxyAuthProof")
                                 .required("peer_id", &ProxyAuthProof::peer_id)
                                 .required("timestamp", &ProxyAuthProof::timestamp)
                                 .required("mac", &ProxyAuthProof::mac);
  return record;
}

}  // namespace zurera
