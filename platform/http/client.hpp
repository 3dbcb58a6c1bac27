#pragma once
// The HTTP client: http and https (SNI, certificate checks that can be switched
// off per client), plain-HTTP connections kept alive and reused (https: one
// connection per request), a connect time-out, a total time-out that also
// covers reading a streamed body and, when set, limits on how long the server
// may stay silent (before the reply head, inside the body), JSON helpers, whole replies
// (with a size cap) or bodies read piece by piece as they arrive. Redirects are
// followed only when asked. Errors are texts that start with the step that
// failed: "url", "resolve", "connect", "tls", "write", "read" or "timeout";
// their kind (net_error.hpp) says what happened.
// A Client is cheap to copy; copies share their TLS settings.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/net_error.hpp"

namespace zurera::platform::http {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);  // resolve and TCP connect
  std::chrono::milliseconds total_timeout = std::chrono::seconds(30);    // whole exchange, body included
  // From the request written until the reply head is in; none: the total alone.
  // Passed: "timeout: no reply head within <n> ms".
  std::optional<std::chrono::milliseconds> first_byte_timeout;
  // Longest wait for the next bytes of the body, read whole or piece by piece;
  // none: the total alone. Passed: "timeout: no body bytes for <n> ms".
  std::optional<std::chrono::milliseconds> idle_timeout;
  bool verify_tls = true;
  std::string extra_ca_file;  // PEM file of further trusted CAs (tests); empty: none
  bool follow_redirects = false;
  unsigned max_redirects = 10;
  std::size_t body_limit = 64 * 1024 * 1024;  // cap on a whole reply body
  std::string user_agent;                     // empty: no User-Agent header
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Replaces the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // False: the client's limits on silence (first_byte_timeout, idle_timeout)
  // do not apply to this request, only its total time-out: for work that may
  // rightly stay silent for long, such as a server loading a large model.
  bool silence_limits = true;
};

struct ClientResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;

  bool ok() const { return status >= 200 && status < 300; }
  // The body parsed as JSON, or the parser's error text.
  Result<nlohmann::json> json() const;
};

// "404 Not Found": the status with its standard reason phrase.
std::string status_text(unsigned status);

namespace detail {
class BodySource;
}

// A reply whose body is read as it arrives. Owns the connection.
class ClientStream {
 public:
  ClientStream();
  ClientStream(unsigned status, Headers headers, std::unique_ptr<detail::BodySource> source);
  ClientStream(ClientStream&&) noexcept;
  ClientStream& operator=(ClientStream&&) noexcept;
  ~ClientStream();

  unsigned status() const { return status_; }
  const Headers& headers() const { return headers_; }

  // The next piece of the body as soon as some bytes are in; nullopt at its
  // end; an error text when the connection fails or the time-out passes.
  boost::asio::awaitable<NetResult<std::optional<std::string>>> next_chunk();
  // The rest of the body; fails (protocol) when it is longer than limit.
  boost::asio::awaitable<NetResult<std::string>> read_all(std::size_t limit);

  // Called on the reader's executor each time a read brings the server's
  // bytes (a piece of the body, or its end): whoever keeps an account of a
  // server's answers sees a long reply as it flows, not only its head. It
  // must not wait.
  void on_piece(std::function<void()> observer) { on_piece_ = std::move(observer); }

 private:
  unsigned status_ = 0;
  Headers headers_;
  std::unique_ptr<detail::BodySource> source_;
  std::function<void()> on_piece_;
};

class Client {
 public:
  // Fails when the TLS settings cannot be set up (e.g. an unreadable CA file).
  static Result<Client> create(ClientOptions options = ClientOptions());

  const ClientOptions& options() const;

  // Sends the request and reads the whole reply (any status).
  boost::asio::awaitable<NetResult<ClientResponse>> send(ClientRequest request) const;
  // Sends the request and returns once the reply head is in.
  boost::asio::awaitable<NetResult<ClientStream>> send_streamed(ClientRequest request) const;

  boost::asio::awaitable<NetResult<ClientResponse>> get(std::string url, Headers headers = Headers()) const;
  // POST with Content-Type application/json.
  boost::asio::awaitable<NetResult<ClientResponse>> post_json(std::string url, const nlohmann::json& body,
                                                              Headers headers = Headers()) const;

 private:
  struct Shared;
  explicit Client(std::shared_ptr<const Shared> shared);
  std::shared_ptr<const Shared> shared_;
};

}  // namespace zurera::platform::http
