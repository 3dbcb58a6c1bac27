#pragma once
// The client API's views that the store fills: listed transactions, credit
// statistics, chat sessions. Their JSON forms (except ChatMessage, which the
// store itself writes into a chat record) belong to the client API records.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace zurera {

struct LocalTransactionView {
  std::string req_id;
  std::string role;
  std::string counterparty_peer_id;
  std::string consumer_peer_id;
  std::string provider_peer_id;
  std::string model;
  std::string status;
  std::uint32_t total_tokens = 0;
  std::int64_t local_credit_delta = 0;
  std::uint64_t reported_at_unix = 0;
  std::uint64_t settled_at_unix = 0;
  bool operator==(const LocalTransactionView&) const = default;
};

struct ModelUsage {
  std::string model;
  std::uint64_t consumed = 0;
  std::uint64_t earned = 0;
  bool operator==(const ModelUsage&) const = default;
};

struct PeerUsage {
  std::string peer_id;
  std::uint64_t consumed = 0;
  std::uint64_t earned = 0;
  bool operator==(const PeerUsage&) const = default;
};

struct TransactionStats {
  std::vector<ModelUsage> by_model;
  std::vector<PeerUsage> by_peer;
  std::uint64_t local_tokens = 0;
  std::uint64_t swarm_tokens = 0;
  bool operator==(const TransactionStats&) const = default;
};

// {"role": text, "content": text}, keys in that order.
struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};
const platform::json::Record<ChatMessage>& json_record(platform::json::For<ChatMessage>);

struct ChatSessionView {
  std::string id;
  std::string title;
  std::string model;
  std::uint64_t created_at_unix = 0;
  std::uint64_t updated_at_unix = 0;
  std::vector<ChatMessage> messages;
  bool operator==(const ChatSessionView&) const = default;
};

struct ChatSessionSummary {
  std::string id;
  std::string title;
  std::string model;
  std::uint64_t created_at_unix = 0;
  std::uint64_t updated_at_unix = 0;
  std::uint64_t message_count = 0;
  bool operator==(const ChatSessionSummary&) const = default;
};

}  // namespace zurera
