/*
 * Carries a provider's reply to the consumer and keeps it deliverable while that consumer
 * reconnects. A run enters itself in the node's books through its RunEntry; when the request comes
 * again, redeliver_to_run finds the run there, and the run swaps in the new exchange and wakes
 * whatever waits in Redeliveries. Runs with one message loop in deliver, while the sealed stream
 * alternates between send_pieces and drain. Exchange, seal and window can be replaced during any
 * suspension, so these loops read them from the members again on each turn.
 */
#include "swarm/swarm_reply_writers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/core/console.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "sidecar/vault_client.hpp"
#include "swarm/proxy_line.hpp"
#include "swarm/swarm_proxy.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace libp2p = platform::libp2p;
namespace console = platform::core::console;

namespace {

// A request is known by its consumer and its req_id.
std::pair<libp2p::PeerId, RequestId> request_key(const ServingContext& ctx, const std::string& req_id) {
  return {ctx.requester_peer, RequestId(req_id)};
}

// Made outside the coroutines (g++ 12 and aggregate temporaries in them).
StreamMessage plain_reply(const std::string& req_id, std::string body, std::optional<std::string> error) {
  return StreamMessage{ProxyResponse{.req_id = req_id, .body = std::move(body), .error = std::move(error)}};
}

StreamMessage stream_error(const std::string& req_id, std::string error) {
  return StreamMessage{ProxyResponseError{.req_id = req_id, .error = std::move(error)}};
}

}  // namespace

std::string served_body_digest(const nlohmann::json& body) {
  // The text is compact, and the replace handler puts U+FFFD for invalid UTF-8, where the default
  // handler would throw.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return platform::crypto::to_hex(platform::crypto::sha256(as_bytes(text)));
}

// Channel and seal are moved from at the hand-over alone, so after false the caller still owns
// both and can serve the request as a new one. A differing digest means another request under the
// same req_id, which must not get this run's reply.
bool redeliver_to_run(const ServingContext& ctx, const std::string& req_id, const std::string& digest,
                      libp2p::ResponseChannel& channel, std::optional<ReplySeal> seal) {
  auto books = ctx.books.lock();
  if (!books) return false;
  auto found = books->reply_streams.find(request_key(ctx, req_id));
  if (found == books->reply_streams.end() || !found->second.run || found->second.body_digest != digest)
    return false;
  console::out_later("🔁 Swarm " + ctx.swarm_id.str() + " proxy " + req_id + " came again from " +
                     ctx.requester_id.str() + ": answered from its first run");
  found->second.run->redeliver(std::move(channel), std::move(seal));
  return true;
}

void deliveries_lost(SwarmProxyState& books, const libp2p::PeerId& consumer) {
  for (auto& [key, served] : books.reply_streams) {
    if (key.first == consumer && served.run) served.run->delivery_lost();
  }
}

// The exchange is moved into the stack, so one channel carries at most one answer; another attempt
// needs the channel a redelivery brings.
bool answer_exchange(const ServingContext& ctx, libp2p::ResponseChannel& channel,
                     const StreamMessage& message) {
  if (!channel.is_open()) return false;
  if (!ctx.stack->send_response(std::move(channel), encode_proxy_line(message))) {
    console::err("Swarm " + ctx.swarm_id.str() +
                 " failed to send libp2p proxy response: " + proxy_line_kind(message));
    return false;
  }
  return true;
}

// ---- the run's place in the books ----

RunEntry::RunEntry(const ServingContext& ctx, const std::string& req_id, std::string digest, ServedRun& run)
    : ctx_(ctx), key_(request_key(ctx, req_id)) {
  auto books = ctx.books.lock();
  if (!books) return;
  ServedRequest& served = books->reply_streams[key_];
  // The old run has to be told before its entry is overwritten, because the entry holds the
  // pointer it is reached by.
  if (served.run) served.run->abandon();
  generation_ = ++books->next_generation;
  served = ServedRequest{generation_, std::move(digest), &run};
}

RunEntry::~RunEntry() {
  // An outlived run must not erase its successor: if this run holds generation 4 and a newer one
  // took the key with 5, current() is false and the entry stays.
  if (auto books = ctx_.books.lock(); books && current()) books->reply_streams.erase(key_);
}

bool RunEntry::current() const {
  auto books = ctx_.books.lock();
  if (!books) return false;
  auto found = books->reply_streams.find(key_);
  return found != books->reply_streams.end() && found->second.generation == generation_;
}

// ---- waiting for the request to come again ----

void Redeliveries::arrived() {
  // Cancelling the timer merely wakes the waiter, which then looks at the count; so the count has
  // to change first.
  ++count_;
  signal_.cancel();
}

void Redeliveries::abandon() {
  // The flag is not cleared again, so a wait begun after this returns false without suspending.
  abandoned_ = true;
  signal_.cancel();
}

asio::awaitable<bool> Redeliveries::wait() {
  // Arrivals are counted from this call on. The deadline is set once, before the loop, so a
  // wake-up that changed neither count nor flag goes on waiting for the rest of the same 30
  // seconds.
  const std::uint64_t seen = count_;
  signal_.expires_after(kRedeliveryWait);
  while (count_ == seen && !abandoned_) {
    auto [ec] = co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) break;  // the time is up
  }
  co_return count_ != seen;
}

void watch_exchange(libp2p::ResponseChannel& channel, const std::shared_ptr<ConsumerGone>& gone) {
  // The callback shares ownership of the flag and does not touch the run, so it may fire after the
  // run has ended.
  channel.on_abandoned([gone] { gone->set(); });
}

// ---- runs with one answer ----

OneAnswerRun::OneAnswerRun(const ServingContext& ctx, libp2p::ResponseChannel channel,
                           const std::string& req_id, std::string digest)
    : ctx_(ctx),
      channel_(std::move(channel)),
      gone_(std::make_shared<ConsumerGone>(ctx.stack->executor())),
      redeliveries_(ctx.stack->executor()),
      entry_(ctx, req_id, std::move(digest), *this) {
  // entry_ is the last member: the run is entered in the books once the members redeliver uses
  // exist, and on destruction it leaves the books before they go.
  watch_exchange(channel_, gone_);
}

void OneAnswerRun::redeliver(libp2p::ResponseChannel channel, std::optional<ReplySeal> seal) {
  // The earlier exchange, replaced, is watched no more.
  channel_ = std::move(channel);
  watch_exchange(channel_, gone_);
  if (seal) resealed(*seal);
  // Signalled last, so that deliver finds the new exchange and the resealed answer in place when
  // it resumes.
  redeliveries_.arrived();
}

// Each turn makes one attempt. If the exchange is closed, the run waits; a redelivery then leads
// to a second call of `make`, which picks up a resealed answer, while a time-out or an abandon
// ends with false. The place in the books is checked first, so a superseded run sends nothing.
asio::awaitable<bool> OneAnswerRun::deliver(const std::function<StreamMessage()>& make) {
  for (;;) {
    if (!entry_.current()) co_return false;
    if (answer_exchange(ctx_, channel_, make())) co_return true;
    const bool again = co_await redeliveries_.wait();
    if (!again) co_return false;
  }
}

// The base takes req_id by reference and is initialised before the member, so the string is still
// whole when the books' key is made from it.
PlainAnswer::PlainAnswer(const ServingContext& ctx, libp2p::ResponseChannel channel, std::string req_id,
                         std::string digest)
    : OneAnswerRun(ctx, std::move(channel), req_id, std::move(digest)), req_id_(std::move(req_id)) {}

// refusal_never_reached_server looks for this prefix to tell failures to reach the server from
// others, so the wording after it has to stay unchanged.
std::string PlainAnswer::server_failure(std::string_view error) const {
  return std::string(kUpstreamErrorPrefix) + std::string(error);
}

std::string PlainAnswer::vault_failure(std::string_view error) const {
  return std::string(kSidecarIpcErrorPrefix) + std::string(error);
}

// One attempt without waiting for the request to come again, unlike fail.
asio::awaitable<void> PlainAnswer::refuse(const RoadRefusal& refusal) {
  (void)answer_exchange(ctx_, channel_, plain_reply(req_id_, "", refusal.text));
  co_return;
}

asio::awaitable<bool> PlainAnswer::write(std::string_view text) {
  // Nothing leaves before finish, so a run that lost its place is noticed there, in deliver, and
  // not here.
  text_.append(text);
  co_return true;
}

asio::awaitable<bool> PlainAnswer::finish() {
  const std::function<StreamMessage()> whole = [this] { return plain_reply(req_id_, text_, std::nullopt); };
  const bool delivered = co_await deliver(whole);
  co_return delivered;
}

asio::awaitable<void> PlainAnswer::fail(std::string text, RoadFailure) {
  // The text gathered so far is left out: the consumer gets an empty body with the error.
  const std::function<StreamMessage()> error = [&] { return plain_reply(req_id_, "", text); };
  (void)co_await deliver(error);
}

VaultAnswer::VaultAnswer(const ServingContext& ctx, libp2p::ResponseChannel channel,
                         const std::string& req_id, std::string digest, WholeSealedReply& reply)
    : OneAnswerRun(ctx, std::move(channel), req_id, std::move(digest)), reply_(reply) {}

asio::awaitable<void> VaultAnswer::deliver_answer() {
  if (!reply_.answer) co_return;
  // Reads the answer anew for each exchange, since resealed may have had it made again between two
  // attempts.
  const std::function<StreamMessage()> made = [this] { return *reply_.answer; };
  (void)co_await deliver(made);
}

// ---- the sealed stream ----

SealedStream::SealedStream(const ServingContext& ctx, libp2p::ResponseChannel channel, std::string req_id,
                           std::string path, ReplySeal seal, std::string digest)
    : ctx_(ctx),
      channel_(std::move(channel)),
      req_id_(std::move(req_id)),
      path_(std::move(path)),
      seal_(std::move(seal)),
      gone_(std::make_shared<ConsumerGone>(ctx.stack->executor())),
      window_(std::make_shared<PieceWindow>(ctx.stack->executor(), gone_)),
      pieces_(kReplyPieceLimit, true),
      redeliveries_(ctx.stack->executor()),
      entry_(ctx, req_id_, std::move(digest), *this) {
  // The window is built on gone_, and the entry on the member req_id_ because the parameter has
  // been moved from; the declaration order of the members keeps both valid.
  watch_exchange(channel_, gone_);
}

std::string SealedStream::server_failure(std::string_view error) const {
  return std::string(kUpstreamErrorPrefix) + std::string(error);
}

std::string SealedStream::vault_failure(std::string_view error) const {
  return std::string(kSidecarIpcErrorPrefix) + std::string(error);
}

asio::awaitable<void> SealedStream::refuse(const RoadRefusal& refusal) {
  if (entry_.current())
    (void)answer_exchange(ctx_, channel_, encrypted_error_reply(req_id_, seal_.aad_version, refusal.text));
  co_return;
}

asio::awaitable<bool> SealedStream::start() {
  if (!entry_.current()) co_return false;
  // From here on redeliver repeats the header on each new exchange; before this, start itself
  // sends the first one.
  started_ = true;
  (void)answer_exchange(ctx_, channel_, encrypted_stream_header(req_id_, seal_.aad_version));
  console::out_later("🔐 Encrypted proxy " + req_id_ + ": streaming response to " + ctx_.requester_id.str());
  co_return true;
}

asio::awaitable<bool> SealedStream::write(std::string_view text) {
  if (!entry_.current()) {
    console::err("Encrypted proxy " + req_id_ + ": superseded by newer request, stopping stream");
    co_return false;
  }
  // text_ keeps the whole reply for a delivery from the start, while pieces_ gives up its text as
  // pieces are taken.
  text_.append(text);
  pieces_.append(text);
  // With the window full the text stays pending and leaves with a later
  // flush, in fewer, larger pieces: a fast server is not slowed to one
  // exchange per line. Text short of a line end waits for the rest of its
  // line, but not past kHeldTextLimit: what a server sends bit by bit (or a
  // line it pauses in) still reaches the consumer as it comes, which sees the
  // reply go on and can refuse it once it waits for it no more.
  const auto now = std::chrono::steady_clock::now();
  ReplyPieces::Flush flush = ReplyPieces::Flush::due;
  // Text left over at 0 s sets held_since_; a write at 0.4 s still flushes what is due, one at 1.2
  // s flushes everything. The mark is not moved while some text stays pending.
  if (held_since_ && now - *held_since_ >= kHeldTextLimit) flush = ReplyPieces::Flush::all;
  const bool sent = co_await send_pieces(flush, false);
  if (pieces_.pending().empty()) {
    held_since_.reset();
  } else if (!held_since_) {
    held_since_ = now;
  }
  co_return sent;
}

// A failed drain leads back to send_pieces, which waits for the request to come again if the
// window failed, or sends the refilled pieces if a redelivery has already happened. With all
// pieces taken and acknowledged, the loop ends.
asio::awaitable<bool> SealedStream::finish() {
  for (;;) {
    const bool sent = co_await send_pieces(ReplyPieces::Flush::all_done, true);
    if (!sent) co_return false;
    const bool delivered = co_await drain();
    if (delivered) break;
  }
  console::out_later("✅ Encrypted proxy " + req_id_ + ": queued " + std::to_string(pieces_.count()) +
                     " chunk(s) (" + std::to_string(text_.size()) + " bytes)");
  co_return true;
}

asio::awaitable<void> SealedStream::fail(std::string text, RoadFailure where) {
  if (where == RoadFailure::server_call) {
    console::err("Encrypted proxy " + req_id_ + ": upstream error: " + text);
  } else if (where == RoadFailure::vault) {
    console::err("Encrypted proxy " + req_id_ + ": inference vault: " + text);
  } else {
    console::err("Encrypted proxy " + req_id_ + ": Ollama stream error: " + text);
  }
  // The text received so far arrives first; then the error ends the reply.
  const StreamMessage error = stream_error(req_id_, std::move(text));
  for (;;) {
    const bool sent = co_await send_pieces(ReplyPieces::Flush::all, true);
    if (!sent) co_return;
    // The error goes out once the text is acknowledged, so it cannot overtake a piece. If the
    // error itself is lost, the next turn repeats text and error on the new delivery.
    const bool flushed = co_await drain();
    if (!flushed) continue;
    send_request(error);
    const bool delivered = co_await drain();
    if (delivered) co_return;
  }
}

void SealedStream::redeliver(libp2p::ResponseChannel channel, std::optional<ReplySeal> seal) {
  // The earlier delivery stops; the new one starts from the reply's start,
  // under the key of the request's new sending.
  window_->failed = true;
  // Wakes a coroutine still waiting on the old window. Late acknowledgements of earlier pieces
  // stay tied to that window and do not count in the new one.
  window_->signal.cancel();
  window_ = std::make_shared<PieceWindow>(ctx_.stack->executor(), gone_);
  ++delivery_;
  channel_ = std::move(channel);
  watch_exchange(channel_, gone_);
  if (seal) seal_ = std::move(*seal);
  pieces_ = ReplyPieces(kReplyPieceLimit, true);
  pieces_.append(text_);
  if (started_) (void)answer_exchange(ctx_, channel_, encrypted_stream_header(req_id_, seal_.aad_version));
  redeliveries_.arrived();
}

void SealedStream::delivery_lost() {
  window_->fail();
}

libp2p::OutboundRequestId SealedStream::send_request(const StreamMessage& message) {
  const auto id = ctx_.stack->send_request(ctx_.requester_peer, encode_proxy_line(message));
  // The books share ownership of the window, so an acknowledgement that comes after a redelivery
  // still finds the window its piece was sent under.
  if (auto books = ctx_.books.lock()) books->piece_acks[id] = window_;
  ++window_->outstanding;
  return id;
}

asio::awaitable<bool> SealedStream::send_pieces(ReplyPieces::Flush mode, bool wait) {
  for (;;) {
    // Checked on every turn, because the run may have been superseded during any of the waits
    // below.
    if (!entry_.current() || !room_unchanged(*ctx_.road, seal_)) co_return false;
    if (window_->failed) {
      // A consumer that took part of the reply never sends the request again.
      if (window_->first_taken) co_return false;
      const bool again = co_await redeliveries_.wait();
      if (!again) co_return false;
      continue;
    }
    if (window_->outstanding >= kReplyPieceWindow) {
      if (!wait) co_return true;
      co_await wait_for_acknowledgement();
      continue;
    }
    // Taken after the check for room: a piece removed from pieces_ is sent at once, under the seal
    // current at that moment.
    auto piece = pieces_.next(mode);
    if (!piece) co_return true;
    const auto id =
        send_request(seal_reply_piece(seal_, req_id_, path_, piece->seq, piece->text, piece->done));
    if (piece->seq == 0) window_->first_piece = id;
  }
}

asio::awaitable<bool> SealedStream::drain() {
  // redeliver installs a fresh window with nothing outstanding, which would look like a fully
  // acknowledged reply; the delivery number tells the two apart.
  const std::uint64_t delivery = delivery_;
  while (delivery == delivery_ && !window_->failed && window_->outstanding > 0)
    co_await wait_for_acknowledgement();
  co_return delivery == delivery_ && !window_->failed;
}

asio::awaitable<void> SealedStream::wait_for_acknowledgement() {
  // The local copy keeps the window alive if redeliver replaces window_ meanwhile, and makes a
  // time-out fail the window waited on, not its successor. A cancelled timer just returns, and the
  // caller checks the state again.
  const std::shared_ptr<PieceWindow> window = window_;
  window->signal.expires_after(kReplyPieceAckTimeout);
  auto [ec] = co_await window->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) window->fail();  // no acknowledgement in time
}

}  // namespace zurera
