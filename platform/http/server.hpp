#pragma once
// The HTTP/1.1 server: an accept loop on one address, one coroutine per
// connection (keep-alive), a middleware chain in front of a Router, whole and
// streamed replies. Started on a runtime loop, the server hands each connection
// to the runtime's loops in turn and the connection stays on its loop until it
// closes; started elsewhere, each connection runs on a strand of the executor.
// A client that goes away while its request is answered cancels what the
// request's handler awaits.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/router.hpp"

namespace boost::asio::ssl {
class context;
}

namespace zurera::platform::http {

// The rest of the pipeline after a middleware.
using Next = std::function<boost::asio::awaitable<Response>(Request&)>;
// Runs before routing, in order: answers at once (return a Response without
// calling next) or passes on (co_return co_await next(request)), and may change
// the request (set_target) or the reply on the way back.
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Next&)>;

struct ServerOptions {
  // Largest request body read; a larger one is answered 413 with
  // body_limit_text and the connection is closed.
  std::size_t body_limit = 2 * 1024 * 1024;
  std::string body_limit_text = "request body too large";
  // Largest request head (request line and header fields); over it: 431.
  std::size_t header_limit = 64 * 1024;
  // How long a connection may take to send the next request head and body
  // (also how long an idle kept-alive connection stays open).
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  // Bound on writing one reply head or one piece of a body to a client.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // TLS: when set, every connection does a server TLS handshake first.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

namespace detail {
class ServerCore;
}

class Server {
 public:
  // Binds endpoint (port 0: the system picks a free port) and starts accepting
  // on executor. Fails with the system's error text when binding fails.
  static Result<Server> start(boost::asio::any_io_executor executor,
                              const boost::asio::ip::tcp::endpoint& endpoint, Router router,
                              std::vector<Middleware> middleware = {},
                              ServerOptions options = ServerOptions());
  // Binds like start() but serves nothing until start_accepting() (once):
  // what the routes need to know of the bound port is set in between.
  // Connections that come meanwhile wait in the listen queue.
  static Result<Server> bind(boost::asio::any_io_executor executor,
                             const boost::asio::ip::tcp::endpoint& endpoint, Router router,
                             std::vector<Middleware> middleware = {},
                             ServerOptions options = ServerOptions());
  void start_accepting();

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();  // stop()

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  std::uint16_t port() const { return local_endpoint().port(); }

  // Stops accepting and closes idle connections; a request being handled is
  // answered, then its connection closes. Returns at once; thread-safe.
  void stop();

 private:
  explicit Server(std::shared_ptr<detail::ServerCore> core);
  std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace zurera::platform::http
