/*
 * Defines the lobby messages as plain structs gathered in one variant, with functions that convert
 * them to and from text. A sender fills one struct, stores it in ProtocolMessage::value and calls
 * protocol_message_to_json; a receiver calls protocol_message_from_json, checks the Result and
 * then looks at which alternative is held. Optional fields keep "not given" apart from zero, false
 * or empty.
 */
#pragma once
// The lobby WebSocket message family: one message per text frame.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "p2p_protocol/gpu_records.hpp"
#include "p2p_protocol/ice_server_config.hpp"
#include "platform/core/result.hpp"
#include "platform/json/uuid.hpp"

namespace zurera {

// Two messages are equal only if they hold the same alternative and its fields match, so
// GetPeersForModel and RequestPeerConnect with identical strings still differ.
struct ProtocolMessage {
  struct Registered {
    std::string name;
    platform::json::Uuid cluster_id;
    std::optional<std::string> cluster_name;
    std::optional<std::uint64_t> required_attestation_flags;
    // An absent list and a present but empty one are different values, and compare as different.
    std::optional<std::vector<IceServerConfig>> ice_servers;
    bool operator==(const Registered&) const = default;
  };
  // The peer's location, inline (the PeerInfo members).
  struct UpdatePeerInfo {
    // The defaulted comparison follows floating-point rules: a message with a NaN coordinate is
    // not equal even to itself.
    double lat = 0;
    double lon = 0;
    std::string asn;
    std::optional<std::string> city;
    std::optional<std::string> country;
    bool operator==(const UpdatePeerInfo&) const = default;
  };
  struct UpdateModels {
    // Entries are kept as raw JSON, so their shape is not checked when the message is read; code
    // that uses an entry has to check it.
    std::vector<nlohmann::json> models;
    std::optional<GpuHostStatus> gpu_host;
    // Has three states: true, false and not stated. Test has_value before reading it, since an
    // empty optional is not the same as false.
    std::optional<bool> accepting_jobs;
    bool operator==(const UpdateModels&) const = default;
  };
  struct AvailableModels {
    std::vector<nlohmann::json> models;
    bool operator==(const AvailableModels&) const = default;
  };
  struct GetPeersForModel {
    std::string req_id;
    std::string model;
    bool operator==(const GetPeersForModel&) const = default;
  };
  struct PeersForModel {
    std::string req_id;
    std::string model;
    std::vector<std::string> peers;
    bool operator==(const PeersForModel&) const = default;
  };
  struct RequestPeerConnect {
    std::string req_id;
    std::string model;
    bool operator==(const RequestPeerConnect&) const = default;
  };
  struct ConnectOffer {
    std::string req_id;
    std::string model;
    std::string requested_by;
    std::optional<std::uint64_t> requested_by_attestation_flags;
    bool operator==(const ConnectOffer&) const = default;
  };
  struct RespondConnectOffer {
    std::string req_id;
    bool accept = false;
    bool operator==(const RespondConnectOffer&) const = default;
  };
  struct ConnectUpdate {
    std::string req_id;
    std::string model;
    // Free text as far as this type goes: an unfamiliar status still reads, so a receiver needs a
    // branch for it.
    std::string status;
    std::optional<std::string> provider_peer;
    std::optional<std::string> message;
    std::optional<std::uint64_t> provider_attestation_flags;
    bool operator==(const ConnectUpdate&) const = default;
  };
  struct Route {
    std::string to;
    std::string from;
    // Carried as arbitrary JSON, so whoever takes the message interprets the content.
    nlohmann::json payload;
    bool operator==(const Route&) const = default;
  };
  struct ReportTokenUsage {
    std::string req_id;
    std::string role;
    std::string peer_id;
    std::string remote_peer_id;
    std::string model;
    std::string path;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    // Sent as its own number and not derived here, so the code that fills the report must set it
    // along with the two parts.
    std::uint32_t total_tokens = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t duration_ms = 0;
    bool operator==(const ReportTokenUsage&) const = default;
  };
  struct RequestModelStart {
    std::string req_id;
    std::string model;
    platform::json::Uuid cluster_id;
    std::optional<GpuHostStatus> gpu_host;
    bool operator==(const RequestModelStart&) const = default;
  };
  struct ModelStartUpdate {
    std::string req_id;
    std::string model;
    std::string status;
    // Empty means no percentage was given, while 0 is a real value.
    std::optional<std::uint8_t> progress_pct;
    std::optional<std::string> provider_peer;
    std::optional<std::vector<std::string>> peers;
    std::optional<std::string> message;
    bool operator==(const ModelStartUpdate&) const = default;
  };
  struct ModelStartOffer {
    std::string req_id;
    std::string model;
    std::string requested_by;
    std::uint64_t estimated_vram_mb = 0;
    std::optional<std::uint64_t> disk_size_mb;
    // Empty when the offer does not say, which differs from an explicit false.
    std::optional<bool> run_on_requester;
    bool operator==(const ModelStartOffer&) const = default;
  };
  struct RespondModelStart {
    std::string req_id;
    bool accept = false;
    bool operator==(const RespondModelStart&) const = default;
  };
  struct ReportModelStartProgress {
    std::string req_id;
    std::string status;
    std::optional<std::uint8_t> progress_pct;
    std::optional<std::string> message;
    bool operator==(const ReportModelStartProgress&) const = default;
  };
  struct ReportPeer {
    std::string target_peer_id;
    std::optional<std::string> reason;
    bool operator==(const ReportPeer&) const = default;
  };
  struct PeerReportAck {
    std::string target_peer_id;
    std::uint32_t report_count = 0;
    bool banned = false;
    bool operator==(const PeerReportAck&) const = default;
  };
  struct PeerBanned {
    std::string peer_id;
    std::uint32_t report_count = 0;
    bool operator==(const PeerBanned&) const = default;
  };

  using Value =
      std::variant<Registered, UpdatePeerInfo, UpdateModels, AvailableModels, GetPeersForModel, PeersForModel,
                   RequestPeerConnect, ConnectOffer, RespondConnectOffer, ConnectUpdate, Route,
                   ReportTokenUsage, RequestModelStart, ModelStartUpdate, ModelStartOffer, RespondModelStart,
                   ReportModelStartProgress, ReportPeer, PeerReportAck, PeerBanned>;
  // A default-constructed ProtocolMessage holds an empty Registered, the first alternative, so
  // assign value before sending. Reordering the alternatives would change that default and each
  // index().
  Value value;
  bool operator==(const ProtocolMessage&) const = default;
};

// The provider's usage report: written byte for byte as the ReportTokenUsage message.
using TokenUsageReport = ProtocolMessage::ReportTokenUsage;

std::string protocol_message_to_json(const ProtocolMessage& message);
// Returns the error instead of a message when the text cannot be read.
Result<ProtocolMessage> protocol_message_from_json(std::string_view text);
std::string token_usage_report_to_json(const TokenUsageReport& report);

}  // namespace zurera
