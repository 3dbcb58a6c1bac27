#pragma once
// TransactionView: the lobby's record of one settled network transaction, as
// GET /api/public/transactions lists them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace zurera {

struct TransactionView {
  std::string req_id;
  std::optional<platform::json::Uuid> consumer_peer_id;
  std::optional<platform::json::Uuid> provider_peer_id;
  std::optional<std::string> model;
  std::optional<std::int32_t> total_tokens;
  std::optional<bool> same_service;
  std::optional<std::int64_t> consumer_credit_delta;
  std::optional<std::int64_t> provider_credit_delta;
  std::string status;
  std::optional<platform::json::Timestamp> settled_at;

  bool operator==(const TransactionView&) const = default;
};

const platform::json::Record<TransactionView>& json_record(platform::json::For<TransactionView>);

// A reply body read row by row: each element of the array decodes on its own,
// so one bad row costs only that row. The body itself must be a JSON array.
struct TransactionRows {
  std::vector<TransactionView> rows;
  std::vector<std::string> row_errors;  // "row {index}: {reason}"
};
Result<TransactionRows> read_transaction_rows(std::string_view body);

}  // namespace zurera
