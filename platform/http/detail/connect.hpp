#pragma once
// Opening a client connection with deadlines: resolve (names only), TCP
// connect, TLS with SNI and certificate checks. Shared by the HTTP and the
// WebSocket client. Error texts start with the step that failed; their kind
// says what happened.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/http/net_error.hpp"
#include "platform/http/url.hpp"

namespace zurera::platform::http::detail {

using Clock = std::chrono::steady_clock;

// A point in time with the budget it came from, for the error text.
struct Deadline {
  Clock::time_point at;
  std::chrono::milliseconds budget;
  std::string_view what;  // "connect", "request", ...; for a silence "no reply head within", ...
  // A limit on how long the server may stay silent, not on a whole step.
  bool silence = false;

  static Deadline after(std::chrono::milliseconds budget, std::string_view what) {
    return {Clock::now() + budget, budget, what, false};
  }
  // For one read that starts now: the earlier of total and the end of a
  // silence of `wait` (none: total alone).
  static Deadline read_within(const Deadline& total, std::optional<std::chrono::milliseconds> wait,
                              std::string_view what) {
    if (!wait) return total;
    const auto at = Clock::now() + *wait;
    return at < total.at ? Deadline{at, *wait, what, true} : total;
  }
};

// "timeout: connect took longer than 10000 ms"; for a silence
// "timeout: no reply head within 300000 ms"
NetError timeout_error(const Deadline& deadline);
// "connect: Connection refused", of kind refused. The step (resolve, connect,
// tls, handshake, write or read) names the text and is the kind, unless the
// error code says more: refused, closed (reset, ended early) or protocol (a
// reply that breaks HTTP or WebSocket rules).
NetError step_error(ErrorKind step, const boost::system::error_code& ec);
// The step's error, or the deadline's when ec is a time-out.
NetError failure_error(ErrorKind step, const boost::system::error_code& ec, const Deadline& deadline);

// Resolves the host (a literal is used as it is) and connects, both bounded by
// the earlier of the two deadlines. The resolver's wait is bounded even when
// the system resolver is not.
boost::asio::awaitable<NetResult<boost::beast::tcp_stream>> open_tcp(const UrlParts& url,
                                                                     const Deadline& connect,
                                                                     const Deadline& total);

// A client TLS context: the system's trusted roots plus extra_ca_file (PEM)
// when given; certificates checked when verify is true. Clients with the
// default settings share one context.
Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context(bool verify,
                                                                           const std::string& extra_ca_file);

// SNI (for names) and the host name check (when verifying), then the handshake
// bounded by the deadline.
boost::asio::awaitable<NetResult<void>> tls_handshake(
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, const UrlParts& url, bool verify,
    const Deadline& deadline);

}  // namespace zurera::platform::http::detail
