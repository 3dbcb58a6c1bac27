#pragma once
// GET /api/client/transactions (a page of stored transactions, newest first)
// and GET /api/client/transactions/stats (credit totals by model and by peer,
// token totals of local and swarm inference), with their query readers.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "api/api_context.hpp"
#include "platform/core/result.hpp"
#include "platform/http/query.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace zurera {

inline constexpr std::uint64_t kDefaultTransactionLimit = 50;
inline constexpr std::uint64_t kMaxTransactionLimit = 500;
inline constexpr std::string_view kQueryRejectionPrefix = "Failed to deserialize query string: ";

struct TransactionsQuery {
  std::uint64_t limit = kDefaultTransactionLimit;
  std::uint64_t offset = 0;
};

struct TransactionStatsQuery {
  std::optional<std::uint64_t> since_unix;
};

// Keys match exactly; other keys are skipped; a key given twice or a value that
// is not an unsigned decimal number (one leading "+" allowed) fails.
Result<TransactionsQuery> read_transactions_query(const platform::http::QueryParams& query);
Result<TransactionStatsQuery> read_transaction_stats_query(const platform::http::QueryParams& query);

// 0 becomes 1, more than 500 becomes 500.
std::uint64_t clamp_transaction_limit(std::uint64_t limit);

boost::asio::awaitable<platform::http::Response> handle_list_transactions(
    std::shared_ptr<ClientApiContext> context, platform::http::Request& request);
boost::asio::awaitable<platform::http::Response> handle_transaction_stats(
    std::shared_ptr<ClientApiContext> context, platform::http::Request& request);

}  // namespace zurera
