#include "cluster/dc_relay.hpp"

#include <boost/asio/post.hpp>

#include "cluster/dc_limits.hpp"
#include "lobby/usage_report.hpp"
#include "remote_road/road_records.hpp"

namespace zurera {

namespace {

bool same_channel(const std::weak_ptr<platform::webrtc::DataChannel>& a,
                  const std::shared_ptr<platform::webrtc::DataChannel>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// What one frame does, worked out under the table's lock and carried out after.
struct RelayStep {
  std::shared_ptr<ReplyPump> pump;
  std::vector<ProxyReplyItem> items;
  bool end = false;
  bool failed = false;
  std::uint64_t progress_bytes = 0;
  std::uint32_t tokens_so_far = 0;
  std::optional<SentDcRequest> completed;  // the request's record once its reply is whole
};

void take_text(SentDcRequest& request, std::string_view text, RelayStep& step) {
  request.received_bytes += text.size();
  step.progress_bytes += text.size();
  if (auto usage = scan_stream_chunk_usage(request.usage, text)) request.last_usage = *usage;
  step.tokens_so_far = request.last_usage ? request.last_usage->total_tokens : 0;
  std::vector<std::string> lines;
  request.lines.feed(text, lines);
  for (auto& line : lines) step.items.push_back(ProxyReplyItem::chunk(std::move(line)));
}

void finish(std::map<std::string, SentDcRequest>& table, std::map<std::string, SentDcRequest>::iterator found,
            RelayStep& step) {
  std::vector<std::string> rest;
  found->second.lines.finish(rest);
  for (auto& line : rest) step.items.push_back(ProxyReplyItem::chunk(std::move(line)));
  step.end = true;
  step.completed = std::move(found->second);
  table.erase(found);
}

void end_with_error(std::map<std::string, SentDcRequest>& table, std::map<std::string, SentDcRequest>::iterator found,
          std::string text, RelayStep& step) {
  step.items.push_back(ProxyReplyItem::error(std::move(text)));
  step.end = true;
  step.failed = true;
  table.erase(found);
}

void open_pieces(std::map<std::string, SentDcRequest>& table, std::map<std::string, SentDcRequest>::iterator found,
                 RelayStep& step) {
  SentDcRequest& request = found->second;
  while (auto next = request.pieces.next()) {
    const auto& [seq, piece] = *next;
    auto text = open_reply_text(*request.sealed, found->first, seq, ByteString(piece.nonce.begin(), piece.nonce.end()),
                                ByteString(piece.ciphertext.begin(), piece.ciphertext.end()));
    if (!text) return end_with_error(table, found, text.error(), step);
    take_text(request, *text, step);
    if (piece.done) return finish(table, found, step);
  }
}

void apply(std::map<std::string, SentDcRequest>& table, std::map<std::string, SentDcRequest>::iterator found,
           DcReplyFrame& frame, RelayStep& step) {
  SentDcRequest& request = found->second;
  if (auto* chunk = std::get_if<ProxyResponseChunk>(&frame)) {
    take_text(request, chunk->chunk, step);
  } else if (std::holds_alternative<ProxyResponseDone>(frame)) {
    finish(table, found, step);
  } else if (auto* error = std::get_if<ProxyResponseError>(&frame)) {
    end_with_error(table, found, std::move(error->error), step);
  } else if (auto* whole = std::get_if<EncryptedProxyResponse>(&frame)) {
    if (whole->error) return end_with_error(table, found, std::move(*whole->error), step);
    if (!request.sealed) return;
    if (whole->stream.value_or(false)) {
      request.streaming = true;
      return;
    }
    auto text = open_reply_text(*request.sealed, found->first, std::nullopt, whole->nonce, whole->ciphertext);
    if (!text) return end_with_error(table, found, text.error(), step);
    take_text(request, *text, step);
    finish(table, found, step);
  } else if (auto* piece = std::get_if<EncryptedProxyStreamChunk>(&frame)) {
    if (!request.sealed || !request.streaming) return end_with_error(table, found, std::string(kDcMissingStreamText), step);
    HeldPiece held{Bytes(piece->nonce.begin(), piece->nonce.end()),
                   Bytes(piece->ciphertext.begin(), piece->ciphertext.end()), piece->done};
    if (!request.pieces.hold(piece->seq, std::move(held)) && request.pieces.held() >= kMaxHeldPieces)
      return end_with_error(table, found, "too many reply pieces out of order", step);
    open_pieces(table, found, step);
  }
}

void complete(const std::shared_ptr<DataChannelBooks>& books, const std::string& cluster_id,
              const std::string& req_id, SentDcRequest& request, const boost::asio::any_io_executor& executor) {
  const DataChannelServiceContext& ctx = books->context();
  const TokenUsage usage =
      usage_from_reply_body(request.usage.text()).value_or(request.last_usage.value_or(TokenUsage{}));
  if (ctx.request_rates) ctx.request_rates->track_request_finish(req_id, usage.total_tokens, request.received_bytes);
  UsageReportInput report{.req_id = req_id,
                          .role = "consumer",
                          .peer_id = books->own_peer_id(),
                          .remote_peer_id = request.provider_peer,
                          .model = request.model,
                          .path = request.path,
                          .usage = usage,
                          .bytes_sent = request.request_bytes,
                          .bytes_received = request.received_bytes,
                          .duration_ms = road_elapsed_ms(request.started)};
  auto sink = ctx.usage_sink ? ctx.usage_sink(cluster_id) : nullptr;
  spawn_token_usage_report(executor, ctx.tx_db, std::move(sink), std::move(report));
}

void carry_out(const std::shared_ptr<DataChannelBooks>& books, const std::string& cluster_id,
               const std::string& req_id, RelayStep& step, const boost::asio::any_io_executor& executor) {
  const auto& rates = books->context().request_rates;
  if (rates && step.progress_bytes > 0) rates->track_request_chunk(req_id, step.progress_bytes, step.tokens_so_far);
  if (rates && step.failed) rates->track_request_failure(req_id);
  deliver_to_pump(step.pump, std::move(step.items), step.end);
  if (step.completed) complete(books, cluster_id, req_id, *step.completed, executor);
}

}  // namespace

void deliver_to_pump(const std::shared_ptr<ReplyPump>& pump, std::vector<ProxyReplyItem> items, bool close) {
  if (!pump || (items.empty() && !close)) return;
  boost::asio::post(pump->signal.get_executor(), [pump, items = std::move(items), close]() mutable {
    for (auto& item : items) pump->push(std::move(item));
    if (close) pump->close();
  });
}

const std::string& reply_frame_req_id(const DcReplyFrame& frame) {
  return std::visit([](const auto& value) -> const std::string& { return value.req_id; }, frame);
}

bool relay_reply_frame(const std::shared_ptr<DataChannelBooks>& books, const std::string& cluster_id,
                       const std::shared_ptr<platform::webrtc::DataChannel>& channel, DcReplyFrame frame,
                       const boost::asio::any_io_executor& executor) {
  const std::string req_id = reply_frame_req_id(frame);
  RelayStep step;
  const bool taken = books->with_requests(cluster_id, [&](std::map<std::string, SentDcRequest>& table) {
    auto found = table.find(req_id);
    if (found == table.end() || !same_channel(found->second.channel, channel)) return false;
    step.pump = found->second.pump;
    apply(table, found, frame, step);
    return true;
  });
  if (taken) carry_out(books, cluster_id, req_id, step, executor);
  return taken;
}

void fail_sent_request(const std::shared_ptr<DataChannelBooks>& books, const std::string& cluster_id,
                       const std::string& req_id, const std::string& text) {
  RelayStep step;
  books->with_requests(cluster_id, [&](std::map<std::string, SentDcRequest>& table) {
    auto found = table.find(req_id);
    if (found == table.end()) return;
    step.pump = found->second.pump;
    end_with_error(table, found, text, step);
  });
  if (step.pump) carry_out(books, cluster_id, req_id, step, step.pump->signal.get_executor());
}

void fail_channel_requests(const std::shared_ptr<DataChannelBooks>& books, const std::string& cluster_id,
                           const std::shared_ptr<platform::webrtc::DataChannel>& channel, const std::string& text) {
  std::vector<std::string> ids;
  books->with_requests(cluster_id, [&](std::map<std::string, SentDcRequest>& table) {
    for (const auto& [req_id, request] : table)
      if (same_channel(request.channel, channel)) ids.push_back(req_id);
  });
  for (const auto& req_id : ids) fail_sent_request(books, cluster_id, req_id, text);
}

}  // namespace zurera
