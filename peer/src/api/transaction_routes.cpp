/*
 * Turns query strings into typed queries, runs them against the transaction database and writes
 * the result as JSON. Each handler reads its query first and answers 400 with the shared prefix
 * when that fails, so the database is not asked for a malformed request. A database error becomes
 * a 500 with its own text.
 */
#include "api/transaction_routes.hpp"

#include <algorithm>

#include "api/client_views.hpp"
#include "api/dashboard.hpp"
#include "platform/core/text.hpp"
#include "tx_db/transaction_listing.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

// Reads `key` into `slot` unless it was read before.
Result<void> read_number(std::string_view key, std::string_view value, std::optional<std::uint64_t>& slot) {
  // Presence is tested, not the value, so "limit=0&limit=5" fails as a duplicate too.
  if (slot) return fail("duplicate field `" + std::string(key) + "`");
  const auto number = platform::core::parse_unsigned<std::uint64_t>(value);
  if (!number) return fail("invalid digit found in string");
  slot = *number;
  return {};
}

}  // namespace

Result<TransactionsQuery> read_transactions_query(const http::QueryParams& query) {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  for (const auto& [key, value] : query.pairs()) {
    // Starts as success, so a key that matches neither branch passes the check below and is
    // skipped.
    Result<void> read;
    if (key == "limit") {
      read = read_number(key, value, limit);
    } else if (key == "offset") {
      read = read_number(key, value, offset);
    }
    if (!read) return fail(read.error());
  }
  // Defaults apply only to absent keys. A given limit=0 stays 0 here and is raised to 1 later by
  // clamp_transaction_limit.
  return TransactionsQuery{.limit = limit.value_or(kDefaultTransactionLimit), .offset = offset.value_or(0)};
}

Result<TransactionStatsQuery> read_transaction_stats_query(const http::QueryParams& query) {
  TransactionStatsQuery out;
  for (const auto& [key, value] : query.pairs()) {
    if (key != "since_unix") continue;
    // Writes straight into the result; since_unix stays empty when the key is absent, which the
    // stats call receives as is.
    if (auto read = read_number(key, value, out.since_unix); !read) return fail(read.error());
  }
  return out;
}

std::uint64_t clamp_transaction_limit(std::uint64_t limit) {
  return std::clamp<std::uint64_t>(limit, 1, kMaxTransactionLimit);
}

asio::awaitable<http::Response> handle_list_transactions(std::shared_ptr<ClientApiContext> context,
                                                         http::Request& request) {
  auto query = read_transactions_query(request.query_params);
  if (!query) co_return plain_error_response(400, std::string(kQueryRejectionPrefix) + query.error());
  // Only the limit is clamped, the offset goes through unchanged: limit=900&offset=20 asks for 500
  // rows from offset 20.
  auto page =
      co_await tx_db_list_transactions(context->tx_db, clamp_transaction_limit(query->limit), query->offset);
  if (!page) co_return plain_error_response(500, page.error());
  co_return json_reply(platform::json::write(*page));
}

asio::awaitable<http::Response> handle_transaction_stats(std::shared_ptr<ClientApiContext> context,
                                                         http::Request& request) {
  auto query = read_transaction_stats_query(request.query_params);
  if (!query) co_return plain_error_response(400, std::string(kQueryRejectionPrefix) + query.error());
  // The id is copied out of the peer state before the co_await, so the database call owns its
  // string.
  std::string peer_id = context->peer_state->with([](PeerStateRecord& peer) { return peer.peer_id; });
  auto stats = co_await tx_db_transaction_stats(context->tx_db, std::move(peer_id), query->since_unix);
  if (!stats) co_return plain_error_response(500, stats.error());
  co_return view_reply(*stats);
}

}  // namespace zurera
