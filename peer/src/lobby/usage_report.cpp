/*
 * Records the token usage of served requests in the transaction store and, for cluster traffic,
 * also reports it to the lobby. Cluster usage runs as a spawned coroutine that writes first and
 * sends second. Local usage is either queued on the store's usage writer or written by an awaited
 * call. Store failures in the awaited paths are printed and do not reach the caller.
 */
#include "lobby/usage_report.hpp"

#include "p2p_protocol/protocol_message.hpp"
#include "platform/core/console.hpp"
#include "platform/runtime/spawn.hpp"
#include "tx_db/clock.hpp"
#include "tx_db/transactions.hpp"
#include "tx_db/usage_writer.hpp"

namespace zurera {

void spawn_token_usage_report(boost::asio::any_io_executor executor, TxDb db,
                              std::shared_ptr<LobbySocketSink> lobby_socket, UsageReportInput input) {
  // The coroutine takes its arguments by value, so its frame owns them after this function has
  // returned.
  platform::runtime::spawn(executor, "token usage report",
                           run_token_usage_report(std::move(db), std::move(lobby_socket), std::move(input)));
}

boost::asio::awaitable<void> run_token_usage_report(TxDb db, std::shared_ptr<LobbySocketSink> lobby_socket,
                                                    UsageReportInput input) {
  // This write must come before the moves below, which empty the strings of input that it reads.
  auto recorded = co_await tx_db_record_usage_report(
      db, input.req_id, input.role, input.peer_id, input.remote_peer_id, input.model,
      input.usage.prompt_tokens, input.usage.completion_tokens, input.usage.total_tokens);
  // There is no return here: the lobby still gets its report when the local record failed.
  if (!recorded) platform::core::console::err("tx_db record error: " + recorded.error());

  TokenUsageReport report;
  report.req_id = std::move(input.req_id);
  report.role = std::move(input.role);
  report.peer_id = std::move(input.peer_id);
  report.remote_peer_id = std::move(input.remote_peer_id);
  report.model = std::move(input.model);
  report.path = std::move(input.path);
  report.prompt_tokens = input.usage.prompt_tokens;
  report.completion_tokens = input.usage.completion_tokens;
  report.total_tokens = input.usage.total_tokens;
  report.bytes_sent = input.bytes_sent;
  report.bytes_received = input.bytes_received;
  report.duration_ms = input.duration_ms;
  // A null socket means there is no lobby to tell, and the store write above is then the whole
  // job.
  if (!lobby_socket) co_return;
  // A closed socket or a failed send loses the report; the transaction stays recorded.
  (void)co_await lobby_socket->send_text(token_usage_report_to_json(report));
}

void spawn_local_usage_record(boost::asio::any_io_executor /*executor*/, TxDb db, std::string peer_id,
                              std::string model, TokenUsage usage) {
  // No request id: the writer makes a fresh one as it writes the record, so a
  // queued record holds none.
  db.usage_writer().push(
      LocalUsageRecord{std::string(), std::move(peer_id), std::move(model), usage, tx_db::unix_now()},
      kLocalUsageQueueWait);
}

// Unlike the queued variant, the caller supplies the request id and can wait until the write has
// finished.
boost::asio::awaitable<void> record_local_inference_usage(TxDb db, std::string req_id, std::string peer_id,
                                                          std::string model, TokenUsage usage) {
  auto recorded =
      co_await tx_db_record_local_inference(db, std::move(req_id), std::move(peer_id), std::move(model),
                                            usage.prompt_tokens, usage.completion_tokens, usage.total_tokens);
  if (!recorded) platform::core::console::err("tx_db local inference record error: " + recorded.error());
}

}  // namespace zurera
