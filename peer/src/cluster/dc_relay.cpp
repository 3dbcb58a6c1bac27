#include "cluster/dc_relay.hpp"

#include "platform/core/console.hpp"
#include "remote_road/road_records.hpp"

namespace zurera {

namespace console = platform::core::console;

namespace {

using SentTable = SentDcRequests;

bool same_channel(const std::weak_ptr<platform::webrtc::DataChannel>& a,
                  const std::shared_ptr<platform::webrtc::DataChannel>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

void apply(RelayedReply& reply, DcReplyFrame& frame, RelayStep& step) {
  if (auto* chunk = std::get_if<ProxyResponseChunk>(&frame)) {
    relay_text(reply, chunk->chunk, step);
  } else if (std::holds_alternative<ProxyResponseDone>(frame)) {
    relay_done(reply, step);
  } else if (auto* error = std::get_if<ProxyResponseError>(&frame)) {
    relay_error(reply, std::move(error->error), step);
  } else if (auto* answer = std::get_if<EncryptedProxyResponse>(&frame)) {
    relay_sealed_answer(reply, *answer, step);
  } else if (auto* piece = std::get_if<EncryptedProxyStreamChunk>(&frame)) {
    relay_sealed_piece(reply, *piece, step);
  }
}

// Under the table's lock: a request whose reply ended leaves the table, its record with it.
std::optional<RelayedReply> take_if_ended(SentTable& table, SentTable::iterator found,
                                          const RelayStep& step) {
  if (!step.end) return std::nullopt;
  RelayedReply ended = std::move(found->second.reply);
  table.erase(found);
  return ended;
}

void carry_out(const std::shared_ptr<DataChannelBooks>& books, RelayStep step,
               const std::optional<RelayedReply>& ended, const boost::asio::any_io_executor& executor) {
  carry_out_relay(*books->road(), std::move(step), ended ? &*ended : nullptr, executor);
}

}  // namespace

const std::string& reply_frame_req_id(const DcReplyFrame& frame) {
  return std::visit([](const auto& value) -> const std::string& { return value.req_id; }, frame);
}

bool relay_reply_frame(const std::shared_ptr<DataChannelBooks>& books, const std::string& cluster_id,
                       const std::shared_ptr<platform::webrtc::DataChannel>& channel, DcReplyFrame frame,
                       const boost::asio::any_io_executor& executor) {
  const std::string req_id = reply_frame_req_id(frame);
  RelayStep step;
  std::optional<RelayedReply> ended;
  const bool taken =
      books->with_standing(ClusterId(cluster_id), [&](SentTable& table, ProviderStanding& standing) {
        auto found = table.find(RequestId(req_id));
        if (found == table.end() || !same_channel(found->second.channel, channel)) return false;
        apply(found->second.reply, frame, step);
        standing.take_step(found->second.reply, step, std::chrono::steady_clock::now());
        ended = take_if_ended(table, found, step);
        return true;
      });
  if (taken) carry_out(books, std::move(step), ended, executor);
  return taken;
}

namespace {

// Ends one request with what `end` makes of its reply.
template <typename End>
void end_sent_request(const std::shared_ptr<DataChannelBooks>& books, const std::string& cluster_id,
                      const std::string& req_id, End&& end) {
  RelayStep step;
  std::optional<RelayedReply> ended;
  books->with_standing(ClusterId(cluster_id), [&](SentTable& table, ProviderStanding& standing) {
    auto found = table.find(RequestId(req_id));
    if (found == table.end()) return;
    end(found->second.reply, step);
    standing.take_step(found->second.reply, step, std::chrono::steady_clock::now());
    ended = take_if_ended(table, found, step);
  });
  if (step.pump) carry_out(books, std::move(step), ended, step.pump->signal.get_executor());
}

}  // namespace

void fail_sent_request(const std::shared_ptr<DataChannelBooks>& books, const std::string& cluster_id,
                       const std::string& req_id, const std::string& text) {
  end_sent_request(books, cluster_id, req_id,
                   [&](RelayedReply& reply, RelayStep& step) { relay_error(reply, text, step); });
}

void end_for_gone_client(const std::shared_ptr<DataChannelBooks>& books, const std::string& cluster_id,
                         const std::string& req_id) {
  end_sent_request(books, cluster_id, req_id, [&](RelayedReply& reply, RelayStep& step) {
    console::out_later("🚪 Cluster " + cluster_id + " proxy " + req_id + " to " + reply.provider +
                       ": its local client left after " + std::to_string(road_elapsed_ms(reply.started)) +
                       " ms, " + std::to_string(reply.received_bytes) + " bytes of the reply had come");
    relay_client_gone(reply, step);
  });
}

void fail_channel_requests(const std::shared_ptr<DataChannelBooks>& books, const std::string& cluster_id,
                           const std::shared_ptr<platform::webrtc::DataChannel>& channel,
                           const std::string& text) {
  std::vector<std::string> ids;
  books->with_requests(ClusterId(cluster_id), [&](SentTable& table) {
    for (const auto& [req_id, request] : table)
      if (same_channel(request.channel, channel)) ids.push_back(req_id.str());
  });
  for (const auto& req_id : ids) fail_sent_request(books, cluster_id, req_id, text);
}

}  // namespace zurera
