#pragma once
// Accounting of a served request, off the request's path; both calls return
// at once and nobody awaits what they start.
//  - a request with a cluster peer: a short task records the transaction
//    (through the database's usage writer, awaiting its group commit), then
//    reports the usage to the lobby ("reporttokenusage" on the cluster's lobby
//    WebSocket), also when the store write failed;
//  - a request a local application sent that an attached server answered:
//    a "local" transaction goes to the database's usage writer, which commits
//    it with the others queued beside it; nothing goes to the lobby.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lobby/lobby_socket_sink.hpp"
#include "tx_db/token_usage.hpp"
#include "tx_db/tx_db.hpp"
#include "tx_db/usage_writer.hpp"

namespace zurera {

struct UsageReportInput {
  std::string req_id;
  std::string role;  // "provider" from every current starter
  std::string peer_id;
  std::string remote_peer_id;
  std::string model;
  std::string path;
  TokenUsage usage;  // zeros when the reply carried none
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t duration_ms = 0;
};

void spawn_token_usage_report(boost::asio::any_io_executor executor, TxDb db,
                              std::shared_ptr<LobbySocketSink> lobby_socket, UsageReportInput input);

// On a store failure: "tx_db record error: {}" on stderr. A failed send is dropped.
boost::asio::awaitable<void> run_token_usage_report(TxDb db, std::shared_ptr<LobbySocketSink> lobby_socket,
                                                    UsageReportInput input);

// A record that finds the usage writer's queue full waits this long for room
// before it is given up (and named on stderr). The proxy takes no model
// request while the queue has no room (UsageWriter::has_room), so the records
// that wait are only those of requests already under way when it filled: they
// wait out a full disk rather than be lost after a moment.
inline constexpr std::chrono::minutes kLocalUsageQueueWait{60};

// Hands a "local" record, stamped now, to the database's usage writer and
// returns: nothing is spawned (the executor is no longer used). The writer
// gives it its request id (new_local_request_id) and reports what it cannot
// write.
void spawn_local_usage_record(boost::asio::any_io_executor executor, TxDb db, std::string peer_id,
                              std::string model, TokenUsage usage);

// The same record as one store write of its own, awaited. On a failure:
// "tx_db local inference record error: {}" on stderr.
boost::asio::awaitable<void> record_local_inference_usage(TxDb db, std::string req_id, std::string peer_id,
                                                          std::string model, TokenUsage usage);

}  // namespace zurera
