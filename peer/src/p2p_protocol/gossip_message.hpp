#pragma once
// The swarm gossip message family: the data of one gossip publication is exactly the
// compact JSON text of one message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "p2p_protocol/catalog_record.hpp"
#include "platform/core/result.hpp"

namespace zurera {

struct GossipMessage {
  struct CatalogUpdate : CatalogRecord {
    bool operator==(const CatalogUpdate&) const = default;
  };
  struct ModelStartRequest {
    std::string req_id;
    std::string model;
    std::string requested_by;
    bool operator==(const ModelStartRequest&) const = default;
  };
  struct ModelStartOffer {
    std::string req_id;
    std::string model;
    std::string provider_peer;
    std::string requested_by;
    std::uint64_t estimated_vram_mb = 0;
    std::optional<std::uint64_t> disk_size_mb;
    std::optional<bool> run_on_requester;
    bool operator==(const ModelStartOffer&) const = default;
  };
  struct ModelStartProgress {
    std::string req_id;
    std::string status;
    std::optional<std::uint8_t> progress_pct;
    std::optional<std::string> provider_peer;
    std::optional<std::string> message;
    bool operator==(const ModelStartProgress&) const = default;
  };
  struct ModelStartRespond {
    std::string req_id;
    bool accept = false;
    std::string provider_peer;
    bool operator==(const ModelStartRespond&) const = default;
  };

  using Value =
      std::variant<CatalogUpdate, ModelStartRequest, ModelStartOffer, ModelStartProgress, ModelStartRespond>;
  Value value;
  bool operator==(const GossipMessage&) const = default;
};

Result<std::vector<std::uint8_t>> serialize_gossip_message(const GossipMessage& message);
Result<GossipMessage> decode_gossip_message(std::span<const std::uint8_t> data);

// Largest catalog update text published on the gossip topic.
inline constexpr std::size_t kCatalogGossipLimit = 49152;

// Shrinks a catalog update until its text fits kCatalogGossipLimit: drops gpu_host, then
// peer_info, then keeps the first half of the models; a list of fewer than two models
// that still does not fit is emptied. Other variants are left unchanged.
void fit_catalog_gossip(GossipMessage& message);

}  // namespace zurera
