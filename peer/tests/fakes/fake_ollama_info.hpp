/*
 * The constructor starts a real HTTP server with one route, and tests then point their client at
 * base_url(). The handler and the test share one State block under its mutex, so a status and body
 * set by reply() hold for each later request until the next call. Tests read back through
 * requests() how often the route was hit.
 */
#pragma once
// A fake Ollama server that answers GET /api/info with a set body and status,
// on 127.0.0.1 with a port the system picks. Header-only for the tests.
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/http/address.hpp"
#include "platform/http/server.hpp"

namespace zurera::fakes {

class FakeOllamaInfo {
 public:
  explicit FakeOllamaInfo(boost::asio::any_io_executor executor) : state_(std::make_shared<State>()) {
    platform::http::Router router;
    // The handler captures the shared State rather than this, so the state lives as long as the
    // route does. No co_await follows the lock, so the coroutine never suspends while holding it.
    router.get("/api/info", [state = state_](platform::http::Request&) -> boost::asio::awaitable<platform::http::Response> {
      std::lock_guard lock(state->mutex);
      ++state->requests;
      co_return platform::http::Response::text(state->status, state->body, "application/json");
    });
    auto started = platform::http::Server::start(executor, *platform::http::parse_socket_address("127.0.0.1:0"),
                                                 std::move(router));
    // Throwing here means a constructed fake has a server_, which base_url() dereferences
    // unchecked.
    if (!started) throw std::runtime_error(started.error());
    server_ = std::make_unique<platform::http::Server>(std::move(*started));
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void reply(unsigned status, std::string body) {
    std::lock_guard lock(state_->mutex);
    state_->status = status;
    state_->body = std::move(body);
  }
  int requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    unsigned status = 200;
    std::string body = "{}";
    int requests = 0;
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<platform::http::Server> server_;
};

}  // namespace zurera::fakes
