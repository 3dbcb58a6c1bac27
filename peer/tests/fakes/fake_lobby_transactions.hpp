#pragma once
// The lobby's public transaction list for tests: GET /api/public/transactions
// answers with a programmable status and body (a JSON array of
// TransactionView rows by default) on 127.0.0.1, and logs every request.
// add_routes() puts the same route into another router (a fuller fake lobby).
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace zurera::test {

class FakeLobbyTransactions {
 public:
  struct Request {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  // The route's state, shared with a router that serves it.
  struct State {
    std::mutex mutex;
    unsigned status = 200;
    std::string body = "[]";
    std::vector<Request> requests;
  };

  static Result<std::unique_ptr<FakeLobbyTransactions>> start(boost::asio::any_io_executor executor);
  static void add_routes(platform::http::Router& router, std::shared_ptr<State> state);

  // "127.0.0.1:{port}", a lobby address as the configuration holds it.
  std::string address() const;

  void reply(unsigned status, std::string body);
  std::vector<Request> requests() const;

 private:
  FakeLobbyTransactions(std::shared_ptr<State> state, platform::http::Server server)
      : state_(std::move(state)), server_(std::move(server)) {}
  std::shared_ptr<State> state_;
  platform::http::Server server_;
};

}  // namespace zurera::test
