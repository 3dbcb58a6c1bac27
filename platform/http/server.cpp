#include "platform/http/server.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <type_traits>

#include "platform/core/console.hpp"
#include "platform/http/detail/limits.hpp"
#include "platform/http/detail/request_checks.hpp"
#include "platform/http/detail/send_now.hpp"
#include "platform/http/detail/serialize_head.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

namespace detail {

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The value of a Date header: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

// A parse error of the request (as opposed to the connection going away).
bool is_bad_request(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

Request to_request(bhttp::request<bhttp::string_body>&& msg, const tcp::endpoint& remote) {
  Request req;
  req.method = std::string(msg.method_string());
  req.version = msg.version();
  req.set_target(std::string(msg.target()));
  for (const auto& field : msg) req.headers.add(std::string(field.name_string()), std::string(field.value()));
  req.body = std::move(msg.body());
  req.remote_address = remote.address().to_string();
  req.remote_port = remote.port();
  return req;
}

template <typename Fields>
void copy_headers(const Headers& from, Fields& to) {
  for (const auto& [name, value] : from) to.insert(name, value);
  if (to.find(bhttp::field::date) == to.end()) to.set(bhttp::field::date, http_date());
}

// A reply goes out as one gathered write of up to three pieces (head, body,
// tail): one system call, and one instantiation of the write per stream type.
using Pieces = std::array<asio::const_buffer, 3>;

template <typename Stream>
auto write_pieces(Stream& stream, const Pieces& pieces) {
  return write_all(stream, pieces);
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;
// How much one read asks for.
constexpr std::size_t kReadSize = 64 * 1024;

// Feeds the parser from what is buffered, then from the stream, until it holds
// the request head (head_only) or the whole request. Bytes of a following
// request stay in the buffer for the next call.
template <typename Stream>
asio::awaitable<beast::error_code> read_request(Stream& stream, beast::flat_buffer& buffer,
                                                RequestParser& parser, bool head_only) {
  const auto enough = [&] { return parser.is_done() || (head_only && parser.is_header_done()); };
  for (;;) {
    while (buffer.size() > 0 && !enough()) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) co_return ec;
      if (used == 0) break;
    }
    if (enough()) co_return beast::error_code{};
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), kUseTuple);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      if (!parser.got_some()) co_return beast::error_code(bhttp::error::end_of_stream);
      beast::error_code end;
      parser.put_eof(end);
      if (!end && enough()) co_return beast::error_code{};
      co_return end ? end : beast::error_code(bhttp::error::partial_message);
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// Writes the pieces of a streamed body, each as one chunk (or as raw bytes on
// HTTP/1.0, where the end of the body is the end of the connection).
template <typename Stream>
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(Stream& stream, bool chunked, std::chrono::milliseconds timeout)
      : stream_(stream), chunked_(chunked), timeout_(timeout) {}

  asio::awaitable<bool> write(std::string_view piece) override {
    if (failed_ || aborted_) co_return false;
    if (piece.empty()) co_return true;
    auto& lowest = beast::get_lowest_layer(stream_);
    lowest.expires_after(timeout_);
    const auto data = asio::buffer(piece.data(), piece.size());
    Pieces pieces{data};
    // A raw array or a temporary std::array in a coroutine trips g++ 12
    // ("array used as initializer"): the chunk-size line is a member, and
    // the pieces are named before they are awaited.
    if (chunked_) {
      const auto length = std::snprintf(size_line_.data(), size_line_.size(), "%zx\r\n", piece.size());
      pieces = {asio::buffer(size_line_.data(), static_cast<std::size_t>(length)), data, asio::buffer(kCrlf)};
    }
    auto [ec, n] = co_await write_pieces(stream_, pieces);
    lowest.expires_never();
    if (ec) failed_ = true;
    co_return !ec;
  }

  void abort() override { aborted_ = true; }

  // True when the body ended properly and the connection can go on.
  asio::awaitable<bool> finish() {
    if (failed_ || aborted_ || !chunked_) co_return false;
    auto& lowest = beast::get_lowest_layer(stream_);
    lowest.expires_after(timeout_);
    const Pieces last{asio::buffer(kLastChunk)};
    auto [ec, n] = co_await write_pieces(stream_, last);
    lowest.expires_never();
    co_return !ec;
  }

 private:
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";

  Stream& stream_;
  std::array<char, 24> size_line_{};
  bool chunked_;
  std::chrono::milliseconds timeout_;
  bool failed_ = false;
  bool aborted_ = false;
};

}  // namespace

// Touched only on the connection's loop (or strand).
struct ConnectionState {
  tcp::socket* socket = nullptr;  // set while the connection coroutine runs
  bool idle = false;              // waiting for the next request
  // Cancels what the connection's coroutine awaits (the handler's upstream
  // exchange, say) when the client goes away in the middle of a request.
  asio::cancellation_signal client_gone;
  std::uint64_t request = 0;  // the request being answered, counted from 1
  bool answering = false;     // a request is being answered
  bool watching = false;      // a wait for the client's end is armed for it
};

namespace {

// Watches the client's side of the connection while its request is answered:
// when the client closes or resets it, the request's pending operation is
// cancelled at once, instead of at the next write to the client. Bytes of a
// pipelined request end the watch (the client is still there).
void watch_client(const std::shared_ptr<ConnectionState>& state) {
  if (state->socket == nullptr) return;
  state->watching = true;
  const std::uint64_t request = state->request;
  state->socket->async_wait(tcp::socket::wait_read, [state, request](const beast::error_code& ec) {
    if (ec || !state->watching || state->request != request || state->socket == nullptr) return;
    char byte = 0;
    const auto n = ::recv(state->socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      state->watching = false;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      watch_client(state);
    } else {
      state->watching = false;
      state->client_gone.emit(asio::cancellation_type::terminal);
    }
  });
}

// The wait stays armed: it ends when the next request arrives or the
// connection closes, and then finds nothing to watch. Cancelling it would
// cost a queued handler per request.
void stop_watching(ConnectionState& state) {
  state.watching = false;
}

// The connections of one server on one runtime loop. Arming the wait costs a
// system call, which most requests, answered within milliseconds, need not
// pay: the loop's tick arms it for the requests still being answered, so a
// client that leaves is noticed within about a second.
class LoopConnectionWatch {
 public:
  void add(const std::shared_ptr<ConnectionState>& state) { connections_.push_back(state); }
  void on_tick() {
    std::erase_if(connections_, [](const std::weak_ptr<ConnectionState>& weak) {
      const auto state = weak.lock();
      if (!state) return true;
      if (state->answering && !state->watching) watch_client(state);
      return false;
    });
  }

 private:
  std::vector<std::weak_ptr<ConnectionState>> connections_;
};

}  // namespace

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(asio::any_io_executor executor, Router router, std::vector<Middleware> middleware,
             ServerOptions options)
      : executor_(executor),
        loop_(runtime::loop_of(executor)),
        accept_strand_(runtime::is_serial(executor) ? executor : asio::make_strand(executor)),
        acceptor_(accept_strand_),
        router_(std::move(router)),
        middleware_(std::move(middleware)),
        options_(std::move(options)) {}

  Result<void> bind(const tcp::endpoint& endpoint) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) local_ = acceptor_.local_endpoint(ec);
    if (ec) return fail(ec.message());
    return {};
  }

  void start() { runtime::spawn(accept_strand_, "http accept loop", accept_loop(shared_from_this())); }

  void stop() {
    if (stopping_.exchange(true)) return;
    asio::post(accept_strand_, [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
    });
    std::vector<std::pair<asio::any_io_executor, std::weak_ptr<ConnectionState>>> connections;
    {
      std::lock_guard lock(mutex_);
      connections = connections_;
    }
    for (auto& [strand, weak] : connections) {
      asio::post(strand, [weak] {
        const auto state = weak.lock();
        if (state && state->socket != nullptr && state->idle) {
          beast::error_code ec;
          state->socket->cancel(ec);
        }
      });
    }
  }

  const tcp::endpoint& local_endpoint() const { return local_; }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<ServerCore> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(self->connection_executor(), kUseTuple);
      if (self->stopping_ || !self->acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or a connection reset before accept: not the end
        // of serving. Pause briefly so a persistent error does not spin.
        asio::steady_timer pause(self->accept_strand_, kAcceptRetryDelay);
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      auto state = std::make_shared<ConnectionState>();
      const auto strand = socket.get_executor();
      {
        std::lock_guard lock(self->mutex_);
        std::erase_if(self->connections_, [](const auto& entry) { return entry.second.expired(); });
        self->connections_.emplace_back(strand, state);
      }
      // The connection's coroutine takes the client's leaving as its
      // cancellation; an operation it cancels ends with an error, not an
      // exception, so nothing escapes but real failures.
      auto ended = asio::bind_cancellation_slot(state->client_gone.slot(), [state](std::exception_ptr error) {
        if (error) runtime::detail::report_task_failure("http connection", error);
      });
      if (self->options_.tls) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)),
                                                    *self->options_.tls);
        asio::co_spawn(strand, serve(self, std::move(stream), state), std::move(ended));
      } else {
        asio::co_spawn(strand, serve(self, beast::tcp_stream(std::move(socket)), state), std::move(ended));
      }
    }
  }

  // Where an accepted connection lives: the runtime's loops in turn when the
  // server runs on one, else a strand of the server's executor.
  asio::any_io_executor connection_executor() {
    if (loop_ != nullptr) return loop_->owner().next_loop().get_executor();
    return asio::make_strand(executor_);
  }

  template <typename Stream>
  static asio::awaitable<void> serve(std::shared_ptr<ServerCore> self, Stream stream,
                                     std::shared_ptr<ConnectionState> state) {
    constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;
    co_await asio::this_coro::throw_if_cancelled(false);
    const ServerOptions& options = self->options_;
    auto& lowest = beast::get_lowest_layer(stream);
    state->socket = &lowest.socket();
    struct Detach {
      ConnectionState& state;
      ~Detach() { state.socket = nullptr; }
    } detach{*state};

    beast::error_code ec;
    lowest.socket().set_option(tcp::no_delay(true), ec);
    const tcp::endpoint remote = lowest.socket().remote_endpoint(ec);
    if (ec) co_return;
    // On a runtime loop, the loop's tick arms the watch for the client's end.
    bool on_loop_tick = false;
    if constexpr (!kTls) {
      if (runtime::Loop* const loop = runtime::own_loop(co_await asio::this_coro::executor)) {
        loop->local<LoopConnectionWatch>(self)->add(state);
        on_loop_tick = true;
      }
    }

    if constexpr (kTls) {
      lowest.expires_after(options.read_timeout);
      auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
      if (handshake_error) co_return;
    }

    beast::flat_buffer buffer;
    bool keep_alive = true;
    bool drain = false;  // unread request bytes may still be on their way
    while (keep_alive) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser.body_limit(options.body_limit);

      state->idle = true;
      if (self->stopping_) break;
      lowest.expires_after(options.read_timeout);
      auto read_error = co_await read_request(stream, buffer, parser, true);
      state->idle = false;
      if (!read_error) {
        if (const unsigned refusal = detail::head_refusal(parser.get().base()); refusal != 0) {
          lowest.expires_never();
          co_await write_whole(self, stream, parser.get().version(), false,
                               Response::text(refusal, std::string(detail::refusal_text(refusal))), false);
          drain = true;
          break;
        }
      }
      if (!read_error && !parser.is_done()) {
        const auto expect = parser.get()[bhttp::field::expect];
        if (parser.get().version() >= 11 && iequals(expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          lowest.expires_after(options.write_timeout);
          const Pieces go_on{asio::buffer(kContinue)};
          std::tie(read_error, std::ignore) = co_await write_pieces(stream, go_on);
          if (read_error) break;
        }
        lowest.expires_after(options.read_timeout);
        read_error = co_await read_request(stream, buffer, parser, false);
      }
      lowest.expires_never();
      if (read_error) {
        const unsigned version = parser.is_header_done() ? parser.get().version() : 11;
        if (read_error == bhttp::error::body_limit) {
          co_await write_whole(self, stream, version, false, Response::text(413, options.body_limit_text),
                               false);
          drain = true;
        } else if (read_error == bhttp::error::header_limit) {
          co_await write_whole(self, stream, version, false, Response::empty(431), false);
          drain = true;
        } else if (is_bad_request(read_error)) {
          co_await write_whole(self, stream, version, false, Response::empty(400), false);
        }
        break;
      }

      const bool client_keep_alive = parser.get().keep_alive();
      Request request = to_request(parser.release(), remote);
      const bool head_only = request.method == "HEAD";
      ++state->request;
      state->answering = true;
      if constexpr (!kTls) {
        if (!on_loop_tick) watch_client(state);
      }
      Response response = co_await self->answer(request);
      const bool left = client_left(co_await asio::this_coro::cancellation_state);
      if (response.drop_connection || left) {
        state->answering = false;
        stop_watching(*state);
        co_return;
      }
      keep_alive = client_keep_alive && !self->stopping_;
      bool went_well = false;
      if (response.stream) {
        went_well = co_await write_streamed(self, stream, request.version, head_only, response, keep_alive);
      } else {
        went_well =
            co_await write_whole(self, stream, request.version, head_only, std::move(response), keep_alive);
      }
      state->answering = false;
      stop_watching(*state);
      const bool left_while_writing = client_left(co_await asio::this_coro::cancellation_state);
      if (!went_well || left_while_writing) co_return;
    }
    co_await close_gracefully(stream, drain);
  }

  static bool client_left(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  }

  asio::awaitable<Response> answer(Request& request) {
    std::string failure;
    try {
      co_return co_await run_chain(0, request);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A handler cut short because its client went away has nobody to answer.
    const bool left = client_left(co_await asio::this_coro::cancellation_state);
    if (!left) {
      core::console::err("HTTP handler for " + request.method + " " + request.path + " failed: " + failure);
    }
    co_return Response::empty(500);
  }

  asio::awaitable<Response> run_chain(std::size_t index, Request& request) {
    if (index < middleware_.size()) {
      const Next next = [this, index](Request& r) { return run_chain(index + 1, r); };
      co_return co_await middleware_[index](request, next);
    }
    auto outcome = router_.find(request.method, request.path);
    if (auto* found = std::get_if<Router::Found>(&outcome)) {
      request.params = std::move(found->params);
      co_return co_await (*found->handler)(request);
    }
    if (auto* not_allowed = std::get_if<Router::MethodNotAllowed>(&outcome)) {
      Response response = Response::empty(405);
      response.headers.set("Allow", std::move(not_allowed->allow));
      co_return response;
    }
    co_return Response::empty(404);
  }

  template <typename Stream>
  static asio::awaitable<bool> write_whole(std::shared_ptr<ServerCore> self, Stream& stream, unsigned version,
                                           bool head_only, Response response, bool keep_alive) {
    auto& lowest = beast::get_lowest_layer(stream);
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status), version};
    copy_headers(response.headers, message);
    message.keep_alive(keep_alive);
    message.body() = std::move(response.body);
    message.prepare_payload();
    const std::string head = serialize_head(message);
    Pieces pieces{asio::buffer(head)};
    if (!head_only) pieces[1] = asio::buffer(message.body());
    lowest.expires_after(self->options_.write_timeout);
    auto [ec, n] = co_await write_pieces(stream, pieces);
    lowest.expires_never();
    co_return !ec;
  }

  template <typename Stream>
  static asio::awaitable<bool> write_streamed(std::shared_ptr<ServerCore> self, Stream& stream,
                                              unsigned version, bool head_only, Response& response,
                                              bool keep_alive) {
    auto& lowest = beast::get_lowest_layer(stream);
    const bool chunked = version >= 11;
    bhttp::response<bhttp::empty_body> message{static_cast<bhttp::status>(response.status), version};
    copy_headers(response.headers, message);
    message.keep_alive(chunked && keep_alive);
    if (chunked) message.chunked(true);
    const std::string head = serialize_head(message);
    lowest.expires_after(self->options_.write_timeout);
    const Pieces pieces{asio::buffer(head)};
    auto [ec, n] = co_await write_pieces(stream, pieces);
    lowest.expires_never();
    if (ec) co_return false;
    if (head_only) co_return chunked;

    ChunkWriter<Stream> writer(stream, chunked, self->options_.write_timeout);
    try {
      co_await response.stream(writer);
    } catch (const std::exception& e) {
      core::console::err(std::string("HTTP stream producer failed: ") + e.what());
      writer.abort();
    }
    co_return co_await writer.finish();
  }

  // Ends the connection so that the client reads everything we sent: stop
  // sending, then (after an early reply such as 413) read and drop what the
  // client still sends for a bounded time, so a reset does not destroy the
  // reply in flight.
  template <typename Stream>
  static asio::awaitable<void> close_gracefully(Stream& stream, bool drain) {
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(kCloseTimeout);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      beast::error_code ec;
      lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
      if (!drain) co_return;
      std::vector<char> sink(kDrainChunk);
      std::size_t total = 0;
      while (total < kDrainLimit) {
        auto [read_error, n] = co_await lowest.async_read_some(asio::buffer(sink), kUseTuple);
        if (read_error) break;
        total += n;
      }
    } else {
      (void)drain;
      co_await stream.async_shutdown(kUseTuple);
    }
  }

  asio::any_io_executor executor_;
  runtime::Loop* loop_;  // the runtime loop the server was started on; nullptr: none
  asio::any_io_executor accept_strand_;
  tcp::acceptor acceptor_;
  tcp::endpoint local_;
  Router router_;
  std::vector<Middleware> middleware_;
  ServerOptions options_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::pair<asio::any_io_executor, std::weak_ptr<ConnectionState>>> connections_;
};

}  // namespace detail

Result<Server> Server::start(asio::any_io_executor executor, const tcp::endpoint& endpoint, Router router,
                             std::vector<Middleware> middleware, ServerOptions options) {
  auto server =
      bind(std::move(executor), endpoint, std::move(router), std::move(middleware), std::move(options));
  if (server) server->start_accepting();
  return server;
}

Result<Server> Server::bind(asio::any_io_executor executor, const tcp::endpoint& endpoint, Router router,
                            std::vector<Middleware> middleware, ServerOptions options) {
  auto core = std::make_shared<detail::ServerCore>(executor, std::move(router), std::move(middleware),
                                                   std::move(options));
  if (auto bound = core->bind(endpoint); !bound) return fail(bound.error());
  return Server(std::move(core));
}

void Server::start_accepting() {
  if (core_) core_->start();
}

Server::Server(std::shared_ptr<detail::ServerCore> core) : core_(std::move(core)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    stop();
    core_ = std::move(other.core_);
  }
  return *this;
}
Server::~Server() {
  stop();
}

tcp::endpoint Server::local_endpoint() const {
  return core_ ? core_->local_endpoint() : tcp::endpoint();
}

void Server::stop() {
  if (core_) core_->stop();
}

}  // namespace zurera::platform::http
