#include "platform/http/detail/connect.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "platform/runtime/spawn.hpp"

namespace zurera::platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

using ResolveChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, tcp::resolver::results_type)>;

// Runs on its own so that a slow system resolver cannot hold up the caller past
// its deadline; a late result lands in the channel and is dropped with it.
asio::awaitable<void> resolve_into(std::shared_ptr<ResolveChannel> channel, std::string host,
                                   std::string port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, kUseTuple);
  channel->try_send(ec, std::move(results));
}

const Deadline& earlier(const Deadline& a, const Deadline& b) {
  return a.at <= b.at ? a : b;
}

}  // namespace

NetError timeout_error(const Deadline& deadline) {
  const char* between = deadline.silence ? " " : " took longer than ";
  return NetError(ErrorKind::timeout, "timeout: " + std::string(deadline.what) + between +
                                          std::to_string(deadline.budget.count()) + " ms");
}

namespace {

std::string_view step_name(ErrorKind step) {
  switch (step) {
    case ErrorKind::resolve:
      return "resolve";
    case ErrorKind::tls:
      return "tls";
    case ErrorKind::handshake:
      return "handshake";
    case ErrorKind::write:
      return "write";
    case ErrorKind::read:
      return "read";
    default:
      return "connect";
  }
}

ErrorKind kind_of(ErrorKind step, const boost::system::error_code& ec) {
  namespace bhttp = beast::http;
  if (ec == asio::error::connection_refused) return ErrorKind::refused;
  if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
      ec == asio::error::broken_pipe || ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message) {
    return ErrorKind::closed;
  }
  const auto& category = ec.category();
  if (category == bhttp::make_error_code(bhttp::error::bad_version).category() ||
      category == beast::websocket::make_error_code(beast::websocket::error::bad_opcode).category()) {
    return ErrorKind::protocol;
  }
  return step;
}

}  // namespace

NetError step_error(ErrorKind step, const boost::system::error_code& ec) {
  return NetError(kind_of(step, ec), std::string(step_name(step)) + ": " + ec.message());
}

NetError failure_error(ErrorKind step, const boost::system::error_code& ec, const Deadline& deadline) {
  if (ec == beast::error::timeout) return timeout_error(deadline);
  return step_error(step, ec);
}

asio::awaitable<NetResult<beast::tcp_stream>> open_tcp(const UrlParts& url, const Deadline& connect,
                                                       const Deadline& total) {
  const auto executor = co_await asio::this_coro::executor;
  const Deadline& first = earlier(connect, total);
  tcp::resolver::results_type endpoints;
  if (url.host_is_ip) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(url.host, ec);
    if (ec) co_return std::unexpected(step_error(ErrorKind::resolve, ec));
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, url.port), url.host,
                                                    std::to_string(url.port));
  } else {
    auto channel = std::make_shared<ResolveChannel>(executor, 1);
    runtime::spawn(executor, "resolve " + url.host,
                   resolve_into(channel, url.host, std::to_string(url.port)));
    asio::steady_timer timer(executor, first.at);
    auto outcome = co_await (channel->async_receive(kUseTuple) || timer.async_wait(kUseTuple));
    if (outcome.index() == 1) co_return std::unexpected(timeout_error(first));
    auto& [ec, results] = std::get<0>(outcome);
    if (ec) co_return std::unexpected(step_error(ErrorKind::resolve, ec));
    endpoints = std::move(results);
  }

  beast::tcp_stream stream(executor);
  stream.expires_at(first.at);
  auto [ec, endpoint] = co_await stream.async_connect(endpoints, kUseTuple);
  if (ec) co_return std::unexpected(failure_error(ErrorKind::connect, ec, first));
  stream.expires_never();
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::move(stream);
}

namespace {

Result<std::shared_ptr<asio::ssl::context>> build_client_tls_context(bool verify,
                                                                     const std::string& extra_ca_file) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
  if (verify) {
    context->set_default_verify_paths(ec);
    if (ec) return fail("tls: " + ec.message());
    if (!extra_ca_file.empty()) {
      context->load_verify_file(extra_ca_file, ec);
      if (ec) return fail("tls: cannot load CA file " + extra_ca_file + ": " + ec.message());
    }
    context->set_verify_mode(asio::ssl::verify_peer, ec);
  } else {
    context->set_verify_mode(asio::ssl::verify_none, ec);
  }
  if (ec) return fail("tls: " + ec.message());
  return context;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> make_client_tls_context(bool verify,
                                                                    const std::string& extra_ca_file) {
  if (!verify || !extra_ca_file.empty()) return build_client_tls_context(verify, extra_ca_file);
  // Loading the system's trusted certificates takes tens of milliseconds, so
  // every client with the default settings shares one context (set up once,
  // then only read, which OpenSSL allows from any thread).
  static const Result<std::shared_ptr<asio::ssl::context>> shared = build_client_tls_context(true, {});
  return shared;
}

asio::awaitable<NetResult<void>> tls_handshake(beast::ssl_stream<beast::tcp_stream>& stream,
                                               const UrlParts& url, bool verify, const Deadline& deadline) {
  if (!url.host_is_ip && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    co_return net_fail(ErrorKind::tls, "tls: cannot set the server name");
  }
  if (verify) stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(deadline.at);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  lowest.expires_never();
  if (ec) co_return std::unexpected(failure_error(ErrorKind::tls, ec, deadline));
  co_return NetResult<void>{};
}

}  // namespace zurera::platform::http::detail
