/*
 * Runs a loopback HTTP server that answers one GET route with a preset status and body and records
 * the requests it gets there. The route handler and the object share one state behind a mutex, so
 * a test can change the reply or read the record while the server runs.
 */
#include "fake_lobby_transactions.hpp"

#include <boost/asio/ip/address_v4.hpp>

namespace zurera::test {

namespace http = platform::http;

void FakeLobbyTransactions::add_routes(http::Router& router, std::shared_ptr<State> state) {
  router.get("/api/public/transactions", [state](http::Request& request) -> boost::asio::awaitable<http::Response> {
    // Nothing is awaited under this lock, so it is released on the thread that took it.
    std::lock_guard lock(state->mutex);
    Request logged{request.target, {}};
    for (const auto& [name, value] : request.headers) logged.headers.emplace_back(name, value);
    state->requests.push_back(std::move(logged));
    co_return http::Response::text(state->status, state->body, http::kApplicationJson);
  });
}

Result<std::unique_ptr<FakeLobbyTransactions>> FakeLobbyTransactions::start(boost::asio::any_io_executor executor) {
  auto state = std::make_shared<State>();
  http::Router router;
  add_routes(router, state);
  // Port 0 lets the system pick a free port, which address() reads back from the server.
  auto server = http::Server::start(std::move(executor), {boost::asio::ip::address_v4::loopback(), 0}, std::move(router));
  if (!server) return std::unexpected(std::move(server.error()));
  return std::unique_ptr<FakeLobbyTransactions>(new FakeLobbyTransactions(std::move(state), std::move(*server)));
}

std::string FakeLobbyTransactions::address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void FakeLobbyTransactions::reply(unsigned status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->status = status;
  state_->body = std::move(body);
}

std::vector<FakeLobbyTransactions::Request> FakeLobbyTransactions::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace zurera::test
