#include "cluster/dc_serving.hpp"

#include "agent_compat/env_switch.hpp"
#include "cluster/dc_limits.hpp"
#include "cluster/dc_send.hpp"
#include "platform/core/console.hpp"
#include "remote_road/provider_road.hpp"
#include "remote_road/reply_seal.hpp"
#include "sidecar/vault_client.hpp"
#include "webrtc/dc_framing.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;
using platform::webrtc::DataChannel;

std::string proxy_request_received_line(const std::string& req_id, const std::string& path,
                                        std::optional<std::size_t> bytes, bool redacted) {
  std::string line = "\n📬 Proxy request received: [" + req_id + "] ";
  if (redacted) {
    line += "path=" + path;
    line += bytes ? " (" + std::to_string(*bytes) + " bytes, body redacted)" : " (body redacted)";
  } else {
    line += path;
    if (bytes) line += " (" + std::to_string(*bytes) + " bytes)";
  }
  return line;
}

void log_proxy_request_received(const std::string& req_id, const std::string& path,
                                std::optional<std::size_t> bytes) {
  const bool redacted = env_switch("ZURERA_REDACT_LOGS");
  console::out_later(proxy_request_received_line(req_id, path, bytes, redacted));
}

namespace {

// What every writer of the channel shares: the request, the texts of a failure.
class DcReply : public ReplyWriter {
 public:
  DcReply(const RoadContext& road, const DcServeRequest& request) : road_(road), request_(request) {}

  std::string server_failure(std::string_view error) const override {
    return std::string(kDcServerFailurePrefix) + std::string(error);
  }
  std::string vault_failure(std::string_view error) const override {
    return std::string(kVaultIpcErrorPrefix) + std::string(error);
  }
  // The channel's close: nothing sent on it reaches the consumer any more.
  std::optional<asio::awaitable<void>> consumer_gone() override { return channel().closed(); }

 protected:
  DataChannel& channel() const { return *request_.channel; }
  const ReplySeal& seal() const { return *request_.seal; }

  asio::awaitable<void> send_error(std::string text) {
    co_await send_dc_e2ee_error(channel(), request_.req_id, seal().aad_version, std::move(text));
  }

  // A piece of a sealed reply, while the room is still the one the request was opened under.
  asio::awaitable<bool> send_piece(const ReplyPiece& piece) {
    if (!room_unchanged(road_, seal())) co_return false;
    const StreamMessage sealed =
        seal_reply_piece(seal(), request_.req_id, request_.path, piece.seq, piece.text, piece.done);
    auto sent = co_await send_dc_e2ee_message(channel(), sealed);
    co_return sent.has_value();
  }

  asio::awaitable<bool> flush(ReplyPieces& pieces, ReplyPieces::Flush mode) {
    while (auto piece = pieces.next(mode)) {
      const bool sent = co_await send_piece(*piece);
      if (!sent) co_return false;
    }
    co_return true;
  }

  const RoadContext& road_;
  const DcServeRequest& request_;
};

// A sealed request: the header, then sealed pieces; text shorter than a piece
// waits for more or for the end.
class DcSealedReply final : public DcReply {
 public:
  using DcReply::DcReply;

  asio::awaitable<void> refuse(const RoadRefusal& refusal) override { co_await send_error(refusal.text); }
  asio::awaitable<bool> start() override {
    const StreamMessage header = encrypted_stream_header(request_.req_id, seal().aad_version);
    auto sent = co_await send_dc_e2ee_message(channel(), header);
    co_return sent.has_value();
  }
  asio::awaitable<bool> write(std::string_view text) override {
    pieces_.append(text);
    co_return co_await flush(pieces_, ReplyPieces::Flush::due);
  }
  asio::awaitable<bool> finish() override { co_return co_await flush(pieces_, ReplyPieces::Flush::all_done); }
  asio::awaitable<void> fail(std::string text, RoadFailure) override {
    // What arrived goes out first; the error then ends the reply.
    (void)co_await flush(pieces_, ReplyPieces::Flush::all);
    co_await send_error(std::move(text));
  }

 private:
  ReplyPieces pieces_{kDcSealedPieceBytes, false};
};

// The vault's one sealed reply: whole when it fits a frame, else the streamed
// form of the same reply, so the consumer reads either.
class DcVaultReply final : public DcReply {
 public:
  using DcReply::DcReply;

  asio::awaitable<void> refuse(const RoadRefusal& refusal) override { co_await send_error(refusal.text); }
  asio::awaitable<bool> start() override { co_return true; }
  asio::awaitable<bool> write(std::string_view text) override {
    pieces_.append(text);
    co_return true;
  }
  asio::awaitable<bool> finish() override {
    const StreamMessage whole = seal_whole_reply(seal(), request_.req_id, request_.path, pieces_.pending());
    if (stream_message_to_json(whole).size() <= kDcMessageLimit) {
      auto sent = co_await send_dc_e2ee_message(channel(), whole);
      co_return sent.has_value();
    }
    const StreamMessage header = encrypted_stream_header(request_.req_id, seal().aad_version);
    auto sent = co_await send_dc_e2ee_message(channel(), header);
    if (!sent) co_return false;
    co_return co_await flush(pieces_, ReplyPieces::Flush::all_done);
  }
  asio::awaitable<void> fail(std::string text, RoadFailure) override {
    console::err("Encrypted proxy " + request_.req_id + ": inference vault: " + text);
    co_await send_error(std::move(text));
  }

 private:
  ReplyPieces pieces_{kDcSealedPieceBytes, false};
};

// A plaintext request: "proxyresponsechunk" frames of at most 3,072 bytes of
// text, then "proxyresponsedone". A piece that cannot be sent is left out and
// the reply goes on; a channel that closes ends it (consumer_gone), and what
// the server had produced up to then is recorded and reported as served.
class DcPlainReply final : public DcReply {
 public:
  using DcReply::DcReply;

  bool records_cut_reply() const override { return true; }

  asio::awaitable<void> refuse(const RoadRefusal& refusal) override {
    const std::string& id = request_.req_id;
    switch (refusal.reason) {
      case RoadRefusal::Reason::blocked:
        console::out("Rejected proxy request [" + id + "] — consumer " + request_.consumer_peer +
                     " is blocked");
        break;
      case RoadRefusal::Reason::maintenance:
        console::out("Rejected proxy request [" + id +
                     "] — maintenance mode (cluster: " + request_.cluster_id + ")");
        break;
      case RoadRefusal::Reason::model_mismatch:
        console::out("Rejected proxy request [" + id + "] — model mismatch (expected " +
                     refusal.approved_model + ", got " + refusal.model + ")");
        break;
      case RoadRefusal::Reason::path:
      case RoadRefusal::Reason::model_not_hosted:
        break;
    }
    co_await send_plain_error(refusal.text);
  }
  asio::awaitable<bool> start() override { co_return true; }
  asio::awaitable<bool> write(std::string_view text) override {
    (void)co_await send_plain_reply_text(channel(), request_.req_id, text);
    co_return true;
  }
  asio::awaitable<bool> finish() override {
    const DataChannelMessage done{ProxyResponseDone{request_.req_id}};
    (void)co_await serialize_dc_message_checked(channel(), done);
    console::out_later("✅ Successfully streamed response for [" + request_.req_id + "]");
    co_return true;
  }
  asio::awaitable<void> fail(std::string text, RoadFailure where) override {
    if (where == RoadFailure::server_call)
      console::out("❌ Ollama proxy forwarding failed for [" + request_.req_id + "]: " + text);
    co_await send_plain_error(std::move(text));
  }

 private:
  asio::awaitable<void> send_plain_error(std::string text) {
    const DataChannelMessage frame{ProxyResponseError{request_.req_id, std::move(text)}};
    (void)co_await serialize_dc_message_checked(channel(), frame);
  }
};

RoadRequest road_request_of(const DataChannelBooks& books, const DcServeRequest& request) {
  return RoadRequest{.req_id = request.req_id,
                     .requester_id = ClientPeerId(request.consumer_peer),
                     .network = RoadNetwork::cluster,
                     .network_id = request.cluster_id,
                     .path = request.path,
                     .body = request.body,
                     .approved_model = request.approved_model,
                     .own_peer_id = books.own_peer_id(),
                     .seal = request.seal,
                     .vault_request = request.vault_request,
                     .vault_run = false};
}

}  // namespace

asio::awaitable<void> serve_dc_request(std::shared_ptr<DataChannelBooks> books, DcServeRequest request) {
  if (request.seal) log_proxy_request_received(request.req_id, request.path, std::nullopt);
  RoadRequest road = road_request_of(*books, request);
  const SharedRoadContext& ctx = books->road();
  if (!request.seal) {
    DcPlainReply writer(*ctx, request);
    co_await serve_road_request(ctx, std::move(road), writer);
  } else if (request.vault_request) {
    DcVaultReply writer(*ctx, request);
    co_await serve_road_request(ctx, std::move(road), writer);
  } else {
    DcSealedReply writer(*ctx, request);
    co_await serve_road_request(ctx, std::move(road), writer);
  }
}

}  // namespace zurera
