/*
 * Turns the frames of one provider's reply into items for the waiting local request, together with
 * the figures that count it. Each relay step changes one RelayedReply and fills one RelayStep; it
 * returns no result, so errors too are told by the step's flags and items. Sealed input is opened
 * first and then joins the plaintext path, pieces through take_text and a whole answer through
 * relay_whole_text. received_bytes is the shared pivot: it decides whether a step began the reply,
 * whether a departed client means a cut or a failure, and whether a resend is still allowed.
 */
#include "remote_road/reply_relay.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>

#include "platform/core/text.hpp"
#include "platform/json/json_value.hpp"
#include "remote_road/road_records.hpp"

namespace zurera {

namespace {

// Every step names its request and where its items go.
void begin(const RelayedReply& reply, RelayStep& step) {
  // Helpers call this again on a step already under way, so only a step without a pump is filled.
  if (!step.pump) {
    step.req_id = reply.req_id;
    step.pump = reply.pump;
  }
}

void take_lines(std::vector<std::string> lines, RelayStep& step) {
  for (auto& line : lines) step.items.push_back(ProxyReplyItem::chunk(std::move(line)));
}

// Received text: counted, watched for usage, its whole lines handed on.
void take_text(RelayedReply& reply, std::string_view text, RelayStep& step) {
  begin(reply, step);
  // Tested before the count is raised, so only the first text with bytes in it begins the reply;
  // an empty piece does not.
  if (reply.received_bytes == 0 && !text.empty()) step.began = true;
  reply.received_bytes += text.size();
  step.progress_bytes += text.size();
  // Text that shows no usage leaves the last figures in place, and tokens_so_far stays 0 until
  // some are seen.
  if (auto usage = scan_stream_chunk_usage(reply.usage, text)) reply.last_usage = *usage;
  step.tokens_so_far = reply.last_usage ? reply.last_usage->total_tokens : 0;
  std::vector<std::string> lines;
  // An unfinished last line stays in reply.lines, so a step can report progress bytes and yet
  // carry no items.
  reply.lines.feed(text, lines);
  take_lines(std::move(lines), step);
}

void end_whole(RelayedReply& reply, RelayStep& step) {
  begin(reply, step);
  // A reply that ends without a byte never began in take_text, so its end counts as its beginning.
  if (reply.received_bytes == 0) step.began = true;
  std::vector<std::string> rest;
  // Hands on a last line that came without a newline, which would otherwise be lost.
  reply.lines.finish(rest);
  take_lines(std::move(rest), step);
  step.end = true;
  step.whole = true;
}

// Opens every piece that is next in order; ends the reply after the done piece.
void open_pieces(RelayedReply& reply, RelayStep& step) {
  // One arrival can release several pieces: with piece 4 held and piece 3 due, the arrival of 3
  // opens both in this step. A gap stops the loop until the missing piece comes.
  while (auto next = reply.pieces.next()) {
    const auto& [seq, piece] = *next;
    auto text = open_reply_text(*reply.sealed, reply.req_id, reply.path, seq,
                                ByteString(piece.nonce.begin(), piece.nonce.end()),
                                ByteString(piece.ciphertext.begin(), piece.ciphertext.end()));
    // Lines of the pieces opened before this one are already in the step, so they reach the client
    // ahead of the error.
    if (!text) return relay_error(reply, text.error(), step);
    take_text(reply, *text, step);
    if (piece.done) return end_whole(reply, step);
  }
}

// A piece sealed under the key of an earlier sending of the request (a late
// piece of an earlier answer), not under the current one.
bool from_an_earlier_sending(const RelayedReply& reply, const EncryptedProxyStreamChunk& piece) {
  if (reply.earlier.empty()) return false;
  const auto opens = [&](const ReplyOpening& opening) {
    return decrypt_payload(opening.key, reply.req_id, format_chunk_request_id(reply.path, piece.seq),
                           opening.room_id, piece.nonce, piece.ciphertext)
        .has_value();
  };
  // The current key is tried first. A piece that no key opens is not called late: it is held like
  // any other, and open_pieces reports the failure when its turn comes.
  if (opens(*reply.sealed)) return false;
  return std::any_of(reply.earlier.begin(), reply.earlier.end(), opens);
}

}  // namespace

Result<std::string> open_reply_text(const ReplyOpening& opening, const std::string& req_id,
                                    const std::string& path, std::optional<std::uint32_t> seq,
                                    const ByteString& nonce, const ByteString& ciphertext) {
  // Must be the context the sender sealed with: the path and seq for a piece, the path alone for a
  // whole reply.
  const std::string context = seq ? format_chunk_request_id(path, *seq) : path;
  auto opened = decrypt_payload(opening.key, req_id, context, opening.room_id, nonce, ciphertext);
  if (!opened) return fail(opened.error());
  std::string text(opened->begin(), opened->end());
  // Checked piece by piece, so a piece that ends inside a multi-byte character fails even if the
  // next one would complete it.
  if (!platform::core::is_valid_utf8(text)) return fail("invalid utf-8 sequence in reply");
  return text;
}

void relay_text(RelayedReply& reply, std::string_view text, RelayStep& step) {
  take_text(reply, text, step);
}

void relay_whole_text(RelayedReply& reply, std::string_view text, RelayStep& step) {
  begin(reply, step);
  if (reply.received_bytes == 0) step.began = true;
  reply.received_bytes += text.size();
  step.progress_bytes += text.size();
  (void)scan_stream_chunk_usage(reply.usage, text);
  // The text is complete, so it is split directly and reply.lines is not used. The usage is read
  // from reply.usage when the step is carried out.
  take_lines(whole_reply_lines(text), step);
  step.end = true;
  step.whole = true;
}

void relay_done(RelayedReply& reply, RelayStep& step) {
  end_whole(reply, step);
}

void relay_error(RelayedReply& reply, std::string text, RelayStep& step) {
  begin(reply, step);
  // Goes behind any items the step already has. With whole left false, an error after some bytes
  // is counted as a failure and not recorded.
  step.items.push_back(ProxyReplyItem::error(std::move(text)));
  step.end = true;
  step.failed = true;
}

void relay_client_gone(RelayedReply& reply, RelayStep& step) {
  begin(reply, step);
  step.end = true;
  step.client_gone = true;
  if (reply.received_bytes > 0) {
    step.cut = true;
  } else {
    step.failed = true;
  }
}

void relay_sealed_answer(RelayedReply& reply, const EncryptedProxyResponse& answer, RelayStep& step) {
  begin(reply, step);
  // Read before the key is looked for, since an error needs no opening.
  if (answer.error) return relay_error(reply, *answer.error, step);
  if (!reply.sealed) return relay_error(reply, "missing outbound proxy state", step);
  if (answer.stream.value_or(false)) {
    reply.streaming = true;
    // Pieces that came before this header are waiting in order and can be opened now.
    return open_pieces(reply, step);
  }
  auto text =
      open_reply_text(*reply.sealed, reply.req_id, reply.path, std::nullopt, answer.nonce, answer.ciphertext);
  if (!text) return relay_error(reply, text.error(), step);
  relay_whole_text(reply, *text, step);
}

void relay_sealed_piece(RelayedReply& reply, const EncryptedProxyStreamChunk& piece, RelayStep& step) {
  begin(reply, step);
  if (!reply.sealed || (reply.header_first && !reply.streaming))
    return relay_error(reply, std::string(kMissingStreamText), step);
  // Must come before the piece is held, or a late piece of an earlier answer would take the place
  // of the current piece with the same seq.
  if (from_an_earlier_sending(reply, piece)) return;
  HeldPiece held{Bytes(piece.nonce.begin(), piece.nonce.end()),
                 Bytes(piece.ciphertext.begin(), piece.ciphertext.end()), piece.done};
  if (!reply.pieces.hold(piece.seq, std::move(held)) && reply.pieces.held() >= kMaxHeldPieces)
    return relay_error(reply, std::string(kTooManyPiecesText), step);
  if (reply.streaming || !reply.header_first) open_pieces(reply, step);
}

bool relay_untouched(const RelayedReply& reply) {
  return reply.received_bytes == 0 && reply.lines.pending().empty();
}

void restart_relay(RelayedReply& reply) {
  // The caller must set a new opening before the next sealed frame; without one that frame ends
  // the reply with an error.
  if (reply.sealed) reply.earlier.push_back(std::move(*reply.sealed));
  reply.sealed.reset();
  reply.streaming = false;
  // received_bytes and lines are not reset, so this is only right while relay_untouched holds.
  reply.pieces = PieceOrder();
  reply.usage = StreamUsageBuffer();
  reply.last_usage.reset();
  reply.first_byte_at.reset();
  reply.gaps = std::chrono::steady_clock::duration::zero();
  reply.gap_count = 0;
}

bool asks_stream(std::string_view path, const nlohmann::json& body) {
  // A flag that is not a boolean, such as null or "false" in quotes, is ignored and the path
  // decides.
  if (const nlohmann::json* flag = json_member(body, "stream"); flag && flag->is_boolean())
    return flag->get<bool>();
  return path.starts_with("/api/");
}

void start_relay(const RoadContext& ctx, const RelayedReply& reply) {
  if (ctx.request_rates)
    ctx.request_rates->track_request_start(reply.req_id, reply.provider, reply.model, reply.request_bytes);
}

void carry_out_relay(const RoadContext& ctx, RelayStep step, const RelayedReply* whole,
                     const boost::asio::any_io_executor& executor) {
  RequestRateTracker* rates = ctx.request_rates.get();
  if (rates && step.progress_bytes > 0)
    rates->track_request_chunk(step.req_id, step.progress_bytes, step.tokens_so_far);
  if (rates && step.failed) rates->track_request_failure(step.req_id);
  deliver_to_pump(step.pump, std::move(step.items), step.end);
  if (!step.recorded() || !whole) return;
  const RelayedReply& reply = *whole;
  // The figures in the gathered text come first, then the last ones seen in passing, then zeros.
  const TokenUsage usage =
      usage_from_reply_body(reply.usage.text()).value_or(reply.last_usage.value_or(TokenUsage{}));
  if (rates) rates->track_request_finish(reply.req_id, usage.total_tokens, reply.received_bytes);
  hand_off_record(ctx, executor,
                  RoadRecord{.req_id = reply.req_id,
                             .role = "consumer",
                             .network = reply.network,
                             .network_id = reply.network_id,
                             .own_peer_id = reply.own_peer_id,
                             .remote_peer_id = reply.provider,
                             .model = reply.model,
                             .path = reply.path,
                             .usage = usage,
                             .bytes_sent = reply.request_bytes,
                             .bytes_received = reply.received_bytes,
                             .duration_ms = road_elapsed_ms(reply.started)});
}

void deliver_to_pump(const std::shared_ptr<ReplyPump>& pump, std::vector<ProxyReplyItem> items, bool close) {
  if (!pump || (items.empty() && !close)) return;
  // Items and close travel in one handler, so nothing can come between them, and the captured
  // pointer keeps the pump alive until it runs.
  boost::asio::dispatch(pump->signal.get_executor(), [pump, items = std::move(items), close]() mutable {
    for (auto& item : items) pump->push(std::move(item));
    if (close) pump->close();
  });
}

}  // namespace zurera
