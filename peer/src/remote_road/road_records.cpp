#include "remote_road/road_records.hpp"

#include "lobby/usage_report.hpp"
#include "platform/runtime/spawn.hpp"
#include "tx_db/transactions.hpp"

namespace zurera {

namespace {

boost::asio::awaitable<void> record_swarm_transaction(TxDb db, RoadRecord record) {
  (void)co_await tx_db_record_provider_transaction(
      db, std::move(record.req_id), std::move(record.role), std::move(record.own_peer_id),
      std::move(record.remote_peer_id), std::move(record.model), record.usage.prompt_tokens,
      record.usage.completion_tokens, record.usage.total_tokens);
}

}  // namespace

void hand_off_record(const RoadContext& ctx, const boost::asio::any_io_executor& executor,
                     RoadRecord record) {
  if (record.network == RoadNetwork::swarm) {
    platform::runtime::spawn(executor, "swarm transaction record",
                             record_swarm_transaction(ctx.tx_db, std::move(record)));
    return;
  }
  auto sink = ctx.usage_sink ? ctx.usage_sink(record.network_id) : nullptr;
  UsageReportInput report{.req_id = std::move(record.req_id),
                          .role = std::move(record.role),
                          .peer_id = std::move(record.own_peer_id),
                          .remote_peer_id = std::move(record.remote_peer_id),
                          .model = std::move(record.model),
                          .path = std::move(record.path),
                          .usage = record.usage,
                          .bytes_sent = record.bytes_sent,
                          .bytes_received = record.bytes_received,
                          .duration_ms = record.duration_ms};
  spawn_token_usage_report(executor, ctx.tx_db, std::move(sink), std::move(report));
}

std::uint64_t road_elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

}  // namespace zurera
