#include "platform/http/client.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>
#include <variant>

#include "platform/http/detail/connect.hpp"
#include "platform/http/detail/connection_pool.hpp"
#include "platform/http/detail/send_now.hpp"
#include "platform/http/detail/serialize_head.hpp"
#include "platform/http/url.hpp"
#include "platform/runtime/await_on.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace urls = boost::urls;

namespace detail {

namespace {
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// How much of a streamed body one read hands out at most.
constexpr std::size_t kReadPiece = 64 * 1024;
// What one read of a body of unknown length (a stream) hands out at most.
constexpr std::size_t kStreamPiece = 16 * 1024;
}  // namespace

class BodySource {
 public:
  virtual ~BodySource() = default;
  // The strand that every operation on the connection must run on.
  virtual asio::any_io_executor executor() = 0;
  virtual asio::awaitable<NetResult<std::optional<std::string>>> next() = 0;
};

// Where a plain connection goes back when its reply has been read whole: the
// runtime loop's own kept connections, or the client's pool of descriptors.
using Keeper = std::variant<std::weak_ptr<ConnectionPool>, std::weak_ptr<LoopConnections>>;

// One request and its reply over one connection (plain or TLS).
template <typename Stream>
class Exchange final : public BodySource {
 public:
  Exchange(Stream stream, Deadline deadline, std::shared_ptr<asio::ssl::context> tls)
      : tls_(std::move(tls)), stream_(std::move(stream)), deadline_(deadline) {}

  // Plain connections only: once the reply is read whole and both sides keep
  // the connection alive, it goes back to pool for the next request to origin.
  // reused: the connection came from the pool. idempotent: the request's
  // method is one whose second arrival changes nothing (RFC 9110 §9.2.2).
  void keep_in(Keeper keeper, std::string origin, bool reused, bool idempotent) {
    keeper_ = std::move(keeper);
    origin_ = std::move(origin);
    reused_ = reused;
    idempotent_ = idempotent;
  }

  // A kept connection that failed before the reply head, most likely one the
  // server closed just as the request went out: the request may go again on
  // a new connection when the server cannot have acted on it, because no
  // byte of it was written, or when acting twice is harmless (an idempotent
  // method). A POST whose bytes went out may have reached the server, which
  // may be working on it still: it is never sent twice.
  bool resendable() const { return resendable_; }

  // How long the server may stay silent: before the reply head, and between
  // two pieces of the body (none: the total deadline alone).
  void limit_silence(std::optional<std::chrono::milliseconds> first_byte,
                     std::optional<std::chrono::milliseconds> idle) {
    first_byte_ = first_byte;
    idle_ = idle;
  }

  asio::awaitable<NetResult<void>> write(bhttp::request<bhttp::string_body>& request) {
    lowest().expires_at(deadline_.at);
    // Head and body in one gathered write: a request that fits in the send
    // buffer leaves at once. A body the caller asked to send chunked goes
    // through Beast's serializer, which frames it.
    beast::error_code ec;
    std::size_t written = 0;
    if (request.chunked()) {
      std::tie(ec, written) = co_await bhttp::async_write(stream_, request, kUseTuple);
    } else {
      const std::string head = serialize_head(request);
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(request.body())};
      std::tie(ec, written) = co_await write_all(stream_, pieces);
    }
    if (ec) {
      resendable_ = reused_ && ec != beast::error::timeout && (written == 0 || idempotent_);
      co_return std::unexpected(failure_error(ErrorKind::write, ec, deadline_));
    }
    co_return NetResult<void>{};
  }

  // Reads the reply head, skipping interim (1xx) replies.
  asio::awaitable<NetResult<void>> read_head(bool head_request) {
    bool interim_seen = false;
    // Interim replies do not restart the wait: the real head is what counts.
    const auto deadline = Deadline::read_within(deadline_, first_byte_, "no reply head within");
    for (;;) {
      parser_.emplace();
      parser_->body_limit(boost::none);
      parser_->skip(head_request);
      lowest().expires_at(deadline.at);
      auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, *parser_, kUseTuple);
      if (ec) {
        // The whole request was written: only an idempotent one goes again.
        resendable_ = reused_ && idempotent_ && !interim_seen &&
                      (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
                       ec == asio::error::broken_pipe);
        NetError failed = failure_error(ErrorKind::read, ec, deadline);
        failed.unanswered = failed.kind == ErrorKind::timeout && !interim_seen;
        co_return std::unexpected(std::move(failed));
      }
      const unsigned status = parser_->get().result_int();
      if (status < 100 || status >= 200 || status == 101) co_return NetResult<void>{};
      interim_seen = true;
    }
  }

  unsigned status() const { return parser_->get().result_int(); }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  Headers headers() const {
    Headers out;
    for (const auto& field : parser_->get())
      out.add(std::string(field.name_string()), std::string(field.value()));
    return out;
  }

  std::optional<std::uint64_t> content_length() const {
    const auto length = parser_->content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }

  asio::awaitable<NetResult<std::optional<std::string>>> next() override {
    while (!parser_->is_done()) {
      // The parser writes body bytes into a scratch area of the exchange
      // (never zeroed, made once); a piece is a copy of what arrived.
      if (!scratch_) {
        // As large as the body when its length is known (up to a piece), else
        // room for several events of a stream.
        const auto length = parser_->content_length_remaining();
        scratch_size_ =
            length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, kReadPiece)) : kStreamPiece;
        scratch_size_ = std::max<std::size_t>(scratch_size_, 1);
        scratch_ = std::make_unique_for_overwrite<char[]>(scratch_size_);
      }
      auto& body = parser_->get().body();
      body.data = scratch_.get();
      body.size = scratch_size_;
      const auto deadline = Deadline::read_within(deadline_, idle_, "no body bytes for");
      lowest().expires_at(deadline.at);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, kUseTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return std::unexpected(failure_error(ErrorKind::read, ec, deadline));
      const std::size_t got = scratch_size_ - parser_->get().body().size;
      if (got > 0) co_return std::optional<std::string>(std::in_place, scratch_.get(), got);
    }
    return_to_pool();
    co_return std::optional<std::string>();
  }

 private:
  auto& lowest() { return beast::get_lowest_layer(stream_); }

  void return_to_pool() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (origin_.empty() || !parser_->keep_alive() || buffer_.size() != 0) return;
      if (const auto* loop = std::get_if<std::weak_ptr<LoopConnections>>(&keeper_)) {
        if (auto connections = loop->lock()) connections->put(origin_, stream_.release_socket());
        origin_.clear();
        return;
      }
      auto pool = std::get<std::weak_ptr<ConnectionPool>>(keeper_).lock();
      if (!pool) return;
      auto socket = stream_.release_socket();
      boost::system::error_code ec;
      const bool ipv6 = socket.is_open() && socket.local_endpoint(ec).address().is_v6();
      const int descriptor = ec ? -1 : socket.release(ec);
      if (ec || descriptor < 0) return;  // the socket closes with this exchange
      pool->put(origin_, ConnectionPool::Kept{descriptor, ipv6});
      origin_.clear();
    }
  }

  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  Stream stream_;
  Deadline deadline_;
  std::optional<std::chrono::milliseconds> first_byte_;
  std::optional<std::chrono::milliseconds> idle_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::unique_ptr<char[]> scratch_;
  std::size_t scratch_size_ = 0;
  Keeper keeper_;
  std::string origin_;  // empty: not kept
  bool reused_ = false;
  bool idempotent_ = false;
  bool resendable_ = false;
};

}  // namespace detail

namespace {

// Beast streams with time-outs are not safe on a multi-threaded executor: their
// timer and their reads must not run at once. Each exchange therefore runs
// where nothing runs at once: the caller's own loop or strand when it runs on
// one (a server connection, say), which spares two thread hops per call, else
// a new strand.
template <typename T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> task) {
  const auto executor = co_await asio::this_coro::executor;
  if (runtime::is_serial(executor)) co_return co_await std::move(task);
  co_return co_await runtime::await_on(asio::make_strand(executor), std::move(task));
}

// Methods whose intended effect is the same however often a request arrives
// (RFC 9110 §9.2.2): the safe ones, PUT and DELETE.
bool is_idempotent(std::string_view method) {
  for (const std::string_view name : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == name) return true;
  return false;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bhttp::request<bhttp::string_body> build_request(const ClientRequest& request, const UrlParts& url,
                                                 const ClientOptions& options, bool keep_alive) {
  bhttp::request<bhttp::string_body> message;
  const auto verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown) {
    message.method_string(request.method);
  } else {
    message.method(verb);
  }
  message.target(url.target);
  message.version(11);
  message.set(bhttp::field::host, url.host_header);
  if (!options.user_agent.empty()) message.set(bhttp::field::user_agent, options.user_agent);
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "host")) message.erase(bhttp::field::host);
  }
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  message.keep_alive(keep_alive);
  message.body() = request.body;
  if (!request.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put ||
      verb == bhttp::verb::patch) {
    message.prepare_payload();
  }
  return message;
}

// Where a redirect leads, as the next request; nullopt to stop following.
std::optional<ClientRequest> redirected(const ClientRequest& request, unsigned status,
                                        const Headers& headers) {
  const auto location = headers.get("location");
  if (!location) return std::nullopt;
  const auto base = urls::parse_uri(request.url);
  const auto reference = urls::parse_uri_reference(*location);
  if (!base || !reference) return std::nullopt;
  urls::url next;
  if (!urls::resolve(*base, *reference, next)) return std::nullopt;
  next.remove_fragment();

  ClientRequest follow = request;
  follow.url = std::string(next.buffer());
  if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
    follow.method = request.method == "HEAD" ? "HEAD" : "GET";
    follow.body.clear();
    follow.headers.erase("content-type");
    follow.headers.erase("content-length");
  }
  // Credentials stay with the origin they were meant for.
  const bool same_origin =
      base->scheme() == next.scheme() && base->encoded_host_and_port() == next.encoded_host_and_port();
  if (!same_origin) {
    follow.headers.erase("authorization");
    follow.headers.erase("cookie");
    follow.headers.erase("proxy-authorization");
  }
  return follow;
}

}  // namespace

struct Client::Shared {
  ClientOptions options;
  std::shared_ptr<asio::ssl::context> tls;
  // Plain-HTTP connections kept alive between requests (https: one connection
  // per request).
  std::shared_ptr<detail::ConnectionPool> pool = std::make_shared<detail::ConnectionPool>();

  // resendable (plain connections from the pool): set when the request failed
  // before its reply head and may go again on a new connection.
  template <typename Stream>
  static asio::awaitable<NetResult<ClientStream>> exchange(std::unique_ptr<detail::Exchange<Stream>> exchange,
                                                           std::shared_ptr<const Shared> self,
                                                           const ClientRequest& request, const UrlParts& url,
                                                           bool* resendable) {
    auto message = build_request(request, url, self->options, std::is_same_v<Stream, beast::tcp_stream>);
    if (request.silence_limits)
      exchange->limit_silence(self->options.first_byte_timeout, self->options.idle_timeout);
    auto written = co_await exchange->write(message);
    if (!written) {
      if (resendable != nullptr) *resendable = exchange->resendable();
      co_return std::unexpected(std::move(written.error()));
    }
    const bool head_request = request.method == "HEAD";
    auto head = co_await exchange->read_head(head_request);
    if (!head) {
      if (resendable != nullptr) *resendable = exchange->resendable();
      co_return std::unexpected(std::move(head.error()));
    }
    const unsigned status = exchange->status();
    auto headers = exchange->headers();
    co_return ClientStream(status, std::move(headers), std::move(exchange));
  }

  // Over a kept connection to the origin when there is one, else a new one.
  static asio::awaitable<NetResult<ClientStream>> plain(std::shared_ptr<const Shared> self,
                                                        const ClientRequest& request, const UrlParts& url,
                                                        const detail::Deadline& total) {
    using PlainExchange = detail::Exchange<beast::tcp_stream>;
    std::string origin = url.host + ":" + std::to_string(url.port);
    const auto executor = co_await asio::this_coro::executor;
    // On a runtime loop the kept connections are the loop's own.
    detail::Keeper keeper = self->pool;
    std::optional<beast::tcp_stream> kept;
    if (runtime::Loop* const loop = runtime::own_loop(executor)) {
      auto connections = loop->local<detail::LoopConnections>(self);
      if (auto socket = connections->take(origin)) kept.emplace(std::move(*socket));
      keeper = connections;
    } else if (const auto descriptor = self->pool->take(origin); descriptor.descriptor >= 0) {
      beast::tcp_stream stream(executor);
      boost::system::error_code ec;
      const auto protocol = descriptor.ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
      stream.socket().assign(protocol, descriptor.descriptor, ec);
      if (ec) {
        ::close(descriptor.descriptor);
      } else {
        kept.emplace(std::move(stream));
      }
    }
    const bool idempotent = is_idempotent(request.method);
    if (kept) {
      auto exchange = std::make_unique<PlainExchange>(std::move(*kept), total, nullptr);
      exchange->keep_in(keeper, origin, true, idempotent);
      bool resendable = false;
      auto reply = co_await Shared::exchange(std::move(exchange), self, request, url, &resendable);
      // A server that closed the kept connection just as the request went
      // out: the request goes again, once, on a new connection when that is
      // safe; otherwise its failure is the caller's to judge.
      if (reply || !resendable) co_return reply;
    }
    const auto connect = detail::Deadline::after(self->options.connect_timeout, "connect");
    auto tcp = co_await detail::open_tcp(url, connect, total);
    if (!tcp) co_return std::unexpected(std::move(tcp.error()));
    auto exchange = std::make_unique<PlainExchange>(std::move(*tcp), total, nullptr);
    exchange->keep_in(std::move(keeper), std::move(origin), false, idempotent);
    bool* no_retry = nullptr;
    co_return co_await Shared::exchange(std::move(exchange), self, request, url, no_retry);
  }

  static asio::awaitable<NetResult<ClientStream>> open(std::shared_ptr<const Shared> self,
                                                       ClientRequest request) {
    const auto total =
        detail::Deadline::after(request.timeout.value_or(self->options.total_timeout), "request");
    for (unsigned redirects = 0;; ++redirects) {
      auto url = split_url(request.url);
      if (!url) co_return net_fail(ErrorKind::url, "url: " + url.error());

      NetResult<ClientStream> reply;
      if (url->secure) {
        const auto connect = detail::Deadline::after(self->options.connect_timeout, "connect");
        auto tcp = co_await detail::open_tcp(*url, connect, total);
        if (!tcp) co_return std::unexpected(std::move(tcp.error()));
        auto tls = self->tls ? Result<std::shared_ptr<asio::ssl::context>>(self->tls)
                             : detail::make_client_tls_context(true, {});
        if (!tls) co_return net_fail(ErrorKind::tls, tls.error());
        beast::ssl_stream<beast::tcp_stream> stream(std::move(*tcp), **tls);
        auto shaken = co_await detail::tls_handshake(stream, *url, self->options.verify_tls, total);
        if (!shaken) co_return std::unexpected(std::move(shaken.error()));
        using TlsExchange = detail::Exchange<beast::ssl_stream<beast::tcp_stream>>;
        auto exchange = std::make_unique<TlsExchange>(std::move(stream), total, std::move(*tls));
        bool* no_retry = nullptr;
        reply = co_await Shared::exchange(std::move(exchange), self, request, *url, no_retry);
      } else {
        reply = co_await plain(self, request, *url, total);
      }
      if (!reply || !self->options.follow_redirects || !is_redirect(reply->status()) ||
          redirects >= self->options.max_redirects) {
        co_return reply;
      }
      auto next = redirected(request, reply->status(), reply->headers());
      if (!next) co_return reply;
      request = std::move(*next);
    }
  }

  static asio::awaitable<NetResult<ClientResponse>> whole(std::shared_ptr<const Shared> self,
                                                          ClientRequest request) {
    auto stream = co_await open(self, std::move(request));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto body = co_await stream->read_all(self->options.body_limit);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return ClientResponse{stream->status(), stream->headers(), std::move(*body)};
  }
};

Result<nlohmann::json> ClientResponse::json() const {
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return fail("reply body is not valid JSON");
  return parsed;
}

std::string status_text(unsigned status) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason.empty() || reason.front() == '<') return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

ClientStream::ClientStream() = default;
ClientStream::ClientStream(unsigned status, Headers headers, std::unique_ptr<detail::BodySource> source)
    : status_(status), headers_(std::move(headers)), source_(std::move(source)) {}
ClientStream::ClientStream(ClientStream&&) noexcept = default;
ClientStream& ClientStream::operator=(ClientStream&&) noexcept = default;
ClientStream::~ClientStream() = default;

asio::awaitable<NetResult<std::optional<std::string>>> ClientStream::next_chunk() {
  if (!source_) co_return std::optional<std::string>();
  // Reads run on the connection's strand; a caller already on it reads directly.
  const auto executor = co_await asio::this_coro::executor;
  NetResult<std::optional<std::string>> piece;
  if (executor == source_->executor()) {
    piece = co_await source_->next();
  } else {
    piece = co_await runtime::await_on(source_->executor(), source_->next());
  }
  if (piece && on_piece_) on_piece_();
  if (!piece || !*piece) source_.reset();  // done or failed: let the connection go
  co_return piece;
}

asio::awaitable<NetResult<std::string>> ClientStream::read_all(std::size_t limit) {
  std::string body;
  for (;;) {
    auto piece = co_await next_chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return body;
    if (body.size() + (*piece)->size() > limit) {
      source_.reset();
      co_return net_fail(ErrorKind::protocol,
                         "read: reply body longer than " + std::to_string(limit) + " bytes");
    }
    body += **piece;
  }
}

Result<Client> Client::create(ClientOptions options) {
  auto shared = std::make_shared<Shared>();
  // The default context (the system's trusted certificates) is shared by every
  // client and loaded at the first https request: reading the certificate
  // store takes tens of milliseconds that a plain-http start-up need not wait.
  if (!options.verify_tls || !options.extra_ca_file.empty()) {
    auto tls = detail::make_client_tls_context(options.verify_tls, options.extra_ca_file);
    if (!tls) return fail(tls.error());
    shared->tls = std::move(*tls);
  }
  shared->options = std::move(options);
  return Client(std::move(shared));
}

Client::Client(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

const ClientOptions& Client::options() const {
  return shared_->options;
}

asio::awaitable<NetResult<ClientResponse>> Client::send(ClientRequest request) const {
  return on_own_strand(Shared::whole(shared_, std::move(request)));
}

asio::awaitable<NetResult<ClientStream>> Client::send_streamed(ClientRequest request) const {
  return on_own_strand(Shared::open(shared_, std::move(request)));
}

asio::awaitable<NetResult<ClientResponse>> Client::get(std::string url, Headers headers) const {
  return on_own_strand(
      Shared::whole(shared_, ClientRequest{"GET", std::move(url), std::move(headers), {}, std::nullopt}));
}

asio::awaitable<NetResult<ClientResponse>> Client::post_json(std::string url, const nlohmann::json& body,
                                                             Headers headers) const {
  headers.set("Content-Type", "application/json");
  return on_own_strand(Shared::whole(
      shared_, ClientRequest{"POST", std::move(url), std::move(headers), body.dump(), std::nullopt}));
}

}  // namespace zurera::platform::http
