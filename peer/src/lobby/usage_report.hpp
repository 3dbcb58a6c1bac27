#pragma once
// Accounting of a served request, off the request's path: two spawners start
// a short task each and return at once; nobody awaits the task.
//  - a request served as provider for a cluster peer: the transaction is
//    recorded, then the usage is reported to the lobby ("reporttokenusage" on
//    the cluster's lobby WebSocket), also when the store write failed;
//  - a request a local application sent that an attached server answered:
//    a "local" transaction is recorded; nothing goes to the lobby.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lobby/lobby_socket_sink.hpp"
#include "tx_db/token_usage.hpp"
#include "tx_db/tx_db.hpp"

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

// The request id is "local-" and a fresh version-4 UUID.
void spawn_local_usage_record(boost::asio::any_io_executor executor, TxDb db, std::string peer_id, std::string model,
                              TokenUsage usage);

// On a failure: "tx_db local inference record error: {}" on stderr.
boost::asio::awaitable<void> record_local_inference_usage(TxDb db, std::string req_id, std::string peer_id,
                                                          std::string model, TokenUsage usage);

// "local-{uuid}"
std::string new_local_request_id();

}  // namespace zurera
