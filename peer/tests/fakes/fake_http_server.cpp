/*
 * Answers real HTTP clients with scripted replies from a runtime thread of its own. One middleware
 * takes each request: under the mutex it is recorded and matched to a handler, then the handler
 * runs without the lock, and its FakeReply is sent whole, streamed in pieces, dropped or left
 * hanging. The stopped timer is the shared stop signal: its expiry stays at the maximum until
 * stop() moves it, which wakes hanging replies and tells paused ones to give up. Closing and
 * reopening swaps just the listening server, so routes and records stay.
 */
#include "peer/tests/fakes/fake_http_server.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/http/address.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera::test {

namespace asio = boost::asio;
namespace http = platform::http;

FakeReply FakeReply::text(unsigned status, std::string body, std::string content_type) {
  FakeReply reply;
  reply.status = status;
  reply.headers.set("Content-Type", std::move(content_type));
  reply.body = std::move(body);
  return reply;
}

FakeReply FakeReply::json(unsigned status, const nlohmann::json& body) {
  return text(status, body.dump(), "application/json");
}

// Pieces that are not empty are what makes answer() stream. With an empty list the reply goes out
// as an ordinary one with an empty body.
FakeReply FakeReply::chunked(unsigned status, std::string content_type, std::vector<FakePiece> pieces) {
  FakeReply reply;
  reply.status = status;
  reply.headers.set("Content-Type", std::move(content_type));
  reply.pieces = std::move(pieces);
  return reply;
}

// The runtime has one thread, so the handlers, their timers and the stop
// signal never run at once; the mutex guards what the test thread touches.
struct FakeHttpServer::State {
  // Declared first so that it is destroyed last: the servers and the timer below use its context.
  platform::runtime::Runtime runtime{1};
  std::optional<http::Server> server;
  // Servers closed by set_closed, kept until the end (their connections may
  // still be finishing a reply).
  std::vector<http::Server> closed;
  // With an expiry at the maximum, a wait on it does not end by itself. Changing the expiry
  // cancels the pending waits, and that is how stop() wakes hanging replies.
  asio::steady_timer stopped{runtime.context(), asio::steady_timer::time_point::max()};

  mutable std::mutex mutex;
  mutable std::condition_variable recorded;
  // Keyed by method and path, both matched exactly; the query plays no part.
  std::map<std::pair<std::string, std::string>, FakeHandler> routes;
  FakeReply fallback = FakeReply::text(404, "");
  std::vector<RecordedRequest> requests;
  // Atomic because replies_in_flight() reads it from the test thread without taking the mutex.
  std::atomic<std::size_t> in_flight{0};
  FakeAbandonedHandler abandoned;

  // Counts a reply from its start to its end.
  struct InFlight {
    explicit InFlight(std::atomic<std::size_t>& count) : count(&count) { ++count; }
    // Leaves the source null so that its destructor does not count down. The count then falls once
    // per reply, even though answer() moves the guard into the streaming lambda.
    InFlight(InFlight&& other) noexcept : count(std::exchange(other.count, nullptr)) {}
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() {
      if (count != nullptr) --*count;
    }
    std::atomic<std::size_t>* count;
  };

  void report_abandoned(const RecordedRequest& request, std::size_t written, std::size_t pieces) {
    FakeAbandonedHandler handler;
    {
      std::lock_guard lock(mutex);
      // Copied under the lock and called after it is released: a handler that calls requests() or
      // on() would otherwise lock the same non-recursive mutex twice.
      handler = abandoned;
    }
    if (handler) handler(request, written, pieces);
  }

  // Records the request before any reply exists, so a client that has its answer can rely on
  // finding its request in the list. It returns a copy of the handler, or one that holds a copy of
  // the fallback, so on() and set_default() may replace the originals while this one runs.
  FakeHandler handler_for(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    recorded.notify_all();
    if (auto it = routes.find({request.method, request.path}); it != routes.end()) return it->second;
    return [reply = fallback](const RecordedRequest&) { return reply; };
  }

  // Waits for duration, or until the server stops (then false).
  asio::awaitable<bool> pause(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The expiry doubles as a flag: the maximum means that stop() has not taken effect, any other
    // value that it has.
    co_return stopped.expiry() == asio::steady_timer::time_point::max();
  }

  asio::awaitable<http::Response> answer(http::Request& request) {
    RecordedRequest record{request.method,
                           request.target,
                           request.path,
                           request.query,
                           request.headers,
                           request.body,
                           std::chrono::system_clock::now()};
    const FakeHandler handler = handler_for(record);
    FakeReply reply = handler(record);
    // Counting starts after the request was recorded and the handler has run, so a test just woken
    // by wait_for_requests() may still read zero replies in flight.
    InFlight counted(in_flight);
    // Only a hang without pieces ends here, and its delay is not used. A hang with pieces goes on
    // to the streaming part and falls silent after the last one.
    if (reply.hang && reply.pieces.empty()) {
      co_await stopped.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return http::Response::dropped();
    }
    const bool paused = co_await pause(reply.delay);
    if (!paused) co_return http::Response::dropped();
    if (reply.pieces.empty()) {
      http::Response response;
      response.status = reply.status;
      response.headers = reply.headers;
      response.body = std::move(reply.body);
      co_return response;
    }
    const std::string content_type(reply.headers.get("content-type").value_or("application/octet-stream"));
    // InFlight can only be moved, so a shared_ptr holds it to keep the lambda copyable; the count
    // falls when the last copy is gone. The coroutine reads its captures from the lambda object,
    // which must therefore outlive it.
    http::Response response = http::Response::streamed(
        reply.status, content_type,
        [this, record, pieces = std::move(reply.pieces), cut = reply.cut, hang = reply.hang,
         counted = std::make_shared<InFlight>(std::move(counted))](
            http::StreamWriter& writer) -> asio::awaitable<void> {
          // Counts the pieces written in full. If the client leaves during the third of three, the
          // abandoned handler gets 2 and 3.
          std::size_t sent = 0;
          for (const auto& piece : pieces) {
            const bool paused = co_await pause(piece.delay);
            bool written = false;
            if (paused) written = co_await writer.write(piece.data);
            if (!written) {
              // A pause cut short by the stop is the server's own end.
              if (paused) report_abandoned(record, sent, pieces.size());
              writer.abort();
              co_return;
            }
            ++sent;
          }
          if (hang) co_await stopped.async_wait(asio::as_tuple(asio::use_awaitable));
          // Aborting closes the connection without the final chunk, so the client sees a broken
          // body and not a regular end.
          if (cut || hang) writer.abort();
        });
    for (const auto& [name, value] : reply.headers) {
      // The content type was already handed to streamed(); adding it again would send the header
      // twice.
      if (!platform::http::iequals(name, "content-type")) response.headers.add(name, value);
    }
    co_return response;
  }
};

FakeHttpServer::FakeHttpServer(std::uint16_t port, std::string host)
    : state_(std::make_shared<State>()), host_(std::move(host)), port_(port) {
  if (auto listening = listen(); !listening)
    throw std::runtime_error("fake HTTP server: " + listening.error());
}

// Serves both the constructor and reopening. The first call may have port 0 and stores the port
// the system picked, so a later call binds that same port.
Result<void> FakeHttpServer::listen() {
  State* state = state_.get();
  // Never calls the next handler, so the empty router is not consulted. The raw pointer avoids a
  // cycle, because State owns the server that holds this middleware.
  http::Middleware everything = [state](http::Request& request, const http::Next&) {
    return state->answer(request);
  };
  auto endpoint = http::parse_socket_address(host_ + ":" + std::to_string(port_));
  if (!endpoint) return fail(endpoint.error());
  auto server =
      http::Server::start(state->runtime.executor(), *endpoint, http::Router(), {std::move(everything)});
  if (!server) return fail(server.error());
  port_ = server->port();
  state->server.emplace(std::move(*server));
  return {};
}

Result<void> FakeHttpServer::set_closed(bool closed) {
  // Already in the wanted state: closed with no server, or open with one.
  if (closed == !state_->server) return {};
  if (!closed) return listen();
  state_->server->stop();
  state_->closed.push_back(std::move(*state_->server));
  // An optional that was moved from still holds a value. The reset makes it empty, which is how
  // this method and stop() tell that the server is closed.
  state_->server.reset();
  // The server closes its acceptor on its own loop: until it has, a client
  // would still be taken in (and cut). Closed means refused, so wait for that.
  const auto endpoint = http::parse_socket_address(host_ + ":" + std::to_string(port_));
  if (!endpoint) return std::unexpected(endpoint.error());
  boost::asio::io_context io;
  // Up to 200 probes with 10 ms between them, about two seconds of sleep. Only a refused
  // connection ends the wait early; a successful connect or another error leads to the next try.
  for (int attempt = 0; attempt < 200; ++attempt) {
    boost::asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(*endpoint, ec);
    if (ec == boost::asio::error::connection_refused) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected("port " + std::to_string(port_) +
                         " still takes connections after its server stopped");
}

FakeHttpServer::~FakeHttpServer() {
  stop();
  state_->runtime.stop();
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

// The wrapper returns a fresh copy of the reply for each request, so one registration can answer
// many times.
void FakeHttpServer::on(std::string method, std::string path, FakeReply reply) {
  on(std::move(method), std::move(path),
     [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::on(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(state_->mutex);
  // Registering the same method and path again replaces the earlier handler.
  state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::set_default(FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void FakeHttpServer::forget_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before waiting, so requests recorded earlier count too. The number is
  // the size of the list since the start or the last forget_requests(), not the number of new
  // arrivals.
  return state_->recorded.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::size_t FakeHttpServer::replies_in_flight() const {
  return state_->in_flight.load();
}

void FakeHttpServer::on_abandoned(FakeAbandonedHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->abandoned = std::move(handler);
}

void FakeHttpServer::stop() {
  if (state_->server) state_->server->stop();
  // A raw pointer: the runtime lives inside the state, so the handler can
  // only run while the state exists (a shared_ptr here would keep it forever).
  asio::post(state_->runtime.context(),
             [state = state_.get()] { state->stopped.expires_at(asio::steady_timer::time_point::min()); });
}

}  // namespace zurera::test
