#include "cluster/dc_service.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "cluster/dc_frame.hpp"
#include "cluster/dc_limits.hpp"
#include "cluster/dc_relay.hpp"
#include "cluster/dc_send.hpp"
#include "cluster/dc_serving.hpp"
#include "config/client_config_env.hpp"
#include "platform/core/console.hpp"
#include "platform/runtime/spawn.hpp"
#include "remote_road/road_context.hpp"
#include "sidecar/vault_client.hpp"
#include "webrtc/dc_framing.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;
using platform::webrtc::DataChannel;

namespace {

// Everything one run needs: the record and the channel, alive for the run.
struct Run {
  std::shared_ptr<DataChannelService> service;
  std::shared_ptr<DataChannel> channel;
  asio::any_io_executor executor;
};

void track_failure(const Run& run, const std::string& req_id) {
  const auto& rates = run.service->books->context().request_rates;
  if (rates) rates->track_request_failure(req_id);
}

void spawn_serving(const Run& run, std::string req_id, std::string path, nlohmann::json body,
                   std::optional<ReplySeal> seal,
                   std::optional<EncryptedProxyRequest> vault_request = std::nullopt) {
  // The approvals as they stand now: one given since the channel opened counts.
  std::optional<std::string> approved_model;
  if (run.service->approved_models)
    approved_model = run.service->approved_models->approval_for(road_model_of(body));
  DcServeRequest request{.req_id = std::move(req_id),
                         .path = std::move(path),
                         .body = std::move(body),
                         .consumer_peer = run.service->remote_peer_id,
                         .cluster_id = run.service->cluster_id,
                         .approved_model = std::move(approved_model),
                         .channel = run.channel,
                         .seal = std::move(seal),
                         .vault_request = std::move(vault_request)};
  platform::runtime::spawn(run.executor, "data-channel serving",
                           serve_dc_request(run.service->books, std::move(request)));
}

// ---- sealed requests (provider) ----

// The refusal of a sealed request's room or proof, or none. The proof must
// name the peer at the other end of this channel and be new.
std::optional<std::string> proof_refusal(const Run& run, const std::optional<ProxyAuthProof>& auth,
                                         const std::string& room_id, const std::string& req_id) {
  const DataChannelService& service = *run.service;
  // A channel serves its own cluster's room only.
  if (room_id != service.cluster_id) return "no room secret for " + room_id;
  if (!auth) return std::string(kProxyAuthRequiredText);
  const ClientConfig config = service.books->config();
  const auto secret = room_secret_for(config, room_id);
  if (!secret) return "no room secret for " + room_id;
  if (!verify_proxy_auth_proof(*auth, *secret, service.remote_peer_id, proxy_auth_now()))
    return std::string(kProxyAuthFailedText);
  if (!service.books->admit_proof(*auth, service.remote_peer_id, req_id))
    return std::string(kProxyAuthFailedText);
  return std::nullopt;
}

asio::awaitable<void> refuse_sealed(const Run& run, std::string req_id, std::uint8_t aad_version,
                                    std::string text) {
  co_await send_dc_e2ee_error(*run.channel, req_id, aad_version, std::move(text));
  track_failure(run, req_id);
}

// Opens the request with the room's keys and hands it to its serving task; a
// request that does not open is refused. The vault gets it as it came (made
// whole when it came in pieces): it checks and opens it itself.
asio::awaitable<void> open_and_serve(Run run, SealedRequest sealed) {
  auto opened = co_await open_sealed_request(run.service->books->road(), sealed);
  if (!opened) {
    co_await refuse_sealed(run, sealed.req_id, sealed.aad_version, std::move(opened.error()));
    co_return;
  }
  if (sealed.pieces) log_proxy_request_received(sealed.req_id, sealed.path, opened->body_bytes);
  std::optional<EncryptedProxyRequest> vault_request;
  if (inference_sidecar_switch()) vault_request = vault_request_of(sealed, *opened);
  spawn_serving(run, sealed.req_id, sealed.path, std::move(opened->body), std::move(opened->seal),
                std::move(vault_request));
}

asio::awaitable<void> take_whole_sealed(Run run, EncryptedProxyRequest request) {
  if (auto refused = proof_refusal(run, request.auth, request.room_id, request.req_id)) {
    co_await refuse_sealed(run, request.req_id, request.aad_version, std::move(*refused));
    co_return;
  }
  co_await open_and_serve(run, sealed_request_of(std::move(request)));
}

asio::awaitable<void> take_sealed_start(Run run, EncryptedProxyRequestStart start) {
  auto& table = run.service->sealed_requests;
  if (!table.contains(start.req_id) && table.size() >= kDcMaxAssemblies) {
    co_await refuse_sealed(run, start.req_id, start.aad_version, std::string(kDcAssemblyTooLargeText));
    co_return;
  }
  const std::string req_id = start.req_id;
  table.insert_or_assign(req_id, PendingSealedRequest{std::move(start), {}, 0});
}

asio::awaitable<void> take_sealed_chunk(Run run, EncryptedProxyRequestChunk chunk) {
  auto& table = run.service->sealed_requests;
  auto found = table.find(chunk.req_id);
  if (found == table.end()) co_return;  // no start: dropped
  found->second.bytes += chunk.ciphertext.size();
  if (found->second.bytes > kDcMaxAssemblyBytes) {
    const std::uint8_t aad_version = found->second.start.aad_version;
    table.erase(found);
    co_await refuse_sealed(run, chunk.req_id, aad_version, std::string(kDcAssemblyTooLargeText));
    co_return;
  }
  found->second.pieces.push_back(
      SealedRequestPiece{chunk.seq, std::move(chunk.nonce), std::move(chunk.ciphertext)});
}

asio::awaitable<void> take_sealed_end(Run run, EncryptedProxyRequestEnd end) {
  auto& table = run.service->sealed_requests;
  auto found = table.find(end.req_id);
  if (found == table.end()) co_return;
  PendingSealedRequest pending = std::move(found->second);
  table.erase(found);
  const EncryptedProxyRequestStart& start = pending.start;
  if (auto refused = proof_refusal(run, start.auth, start.room_id, start.req_id)) {
    co_await refuse_sealed(run, start.req_id, start.aad_version, std::move(*refused));
    co_return;
  }
  co_await open_and_serve(run, sealed_request_of(std::move(pending.start), std::move(pending.pieces)));
}

asio::awaitable<void> take_sealed_request(Run run, EncryptedDcFrame frame) {
  if (auto* whole = std::get_if<EncryptedProxyRequest>(&frame)) {
    co_await take_whole_sealed(run, std::move(*whole));
  } else if (auto* start = std::get_if<EncryptedProxyRequestStart>(&frame)) {
    co_await take_sealed_start(run, std::move(*start));
  } else if (auto* chunk = std::get_if<EncryptedProxyRequestChunk>(&frame)) {
    co_await take_sealed_chunk(run, std::move(*chunk));
  } else if (auto* end = std::get_if<EncryptedProxyRequestEnd>(&frame)) {
    co_await take_sealed_end(run, std::move(*end));
  }
}

// ---- plaintext requests (provider, encryption off) ----

void take_plain_end(const Run& run, const std::string& req_id) {
  auto& table = run.service->plain_requests;
  auto found = table.find(req_id);
  if (found == table.end()) return;
  PendingPlainRequest pending = std::move(found->second);
  table.erase(found);
  std::stable_sort(pending.chunks.begin(), pending.chunks.end(),
                   [](const ProxyRequestChunk& a, const ProxyRequestChunk& b) { return a.seq < b.seq; });
  std::string text;
  for (const auto& chunk : pending.chunks) text += chunk.chunk;
  auto body = parse_request_body(text);
  if (!body) {
    console::out("❌ Failed to reassemble chunked proxy request [" + req_id + "]: " + body.error() + "\n");
    return;
  }
  log_proxy_request_received(req_id, pending.path, text.size());
  log_proxy_request_received(req_id, pending.path, std::nullopt);
  spawn_serving(run, req_id, pending.path, std::move(*body), std::nullopt);
}

// True when the frame was a request frame (taken or refused).
asio::awaitable<bool> take_plain_request(const Run& run, DataChannelMessage& message) {
  const std::string* req_id = std::visit(
      [](const auto& value) -> const std::string* {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, ProxyRequest> || std::is_same_v<T, ProxyRequestStart> ||
                      std::is_same_v<T, ProxyRequestChunk> || std::is_same_v<T, ProxyRequestEnd>) {
          return &value.req_id;
        } else {
          return nullptr;
        }
      },
      message.value);
  if (req_id == nullptr) co_return false;
  if (e2ee_enabled_dc()) {
    const DataChannelMessage refusal{ProxyResponseError{*req_id, std::string(kDcPlaintextRefusedText)}};
    (void)co_await serialize_dc_message_checked(*run.channel, refusal);
    co_return true;
  }
  auto& table = run.service->plain_requests;
  if (auto* whole = std::get_if<ProxyRequest>(&message.value)) {
    log_proxy_request_received(whole->req_id, whole->path, std::nullopt);
    spawn_serving(run, whole->req_id, whole->path, std::move(whole->body), std::nullopt);
  } else if (auto* start = std::get_if<ProxyRequestStart>(&message.value)) {
    if (!table.contains(start->req_id) && table.size() >= kDcMaxAssemblies) {
      const DataChannelMessage refusal{
          ProxyResponseError{start->req_id, std::string(kDcAssemblyTooLargeText)}};
      (void)co_await serialize_dc_message_checked(*run.channel, refusal);
      co_return true;
    }
    table.insert_or_assign(start->req_id, PendingPlainRequest{start->path, {}, 0});
  } else if (auto* chunk = std::get_if<ProxyRequestChunk>(&message.value)) {
    auto found = table.find(chunk->req_id);
    if (found == table.end()) co_return true;
    found->second.bytes += chunk->chunk.size();
    if (found->second.bytes > kDcMaxAssemblyBytes) {
      table.erase(found);
      const DataChannelMessage refusal{
          ProxyResponseError{chunk->req_id, std::string(kDcAssemblyTooLargeText)}};
      (void)co_await serialize_dc_message_checked(*run.channel, refusal);
      co_return true;
    }
    found->second.chunks.push_back(std::move(*chunk));
  } else if (auto* end = std::get_if<ProxyRequestEnd>(&message.value)) {
    take_plain_end(run, end->req_id);
  }
  co_return true;
}

std::optional<DcReplyFrame> reply_frame_of(DataChannelMessage& message) {
  if (auto* chunk = std::get_if<ProxyResponseChunk>(&message.value)) return DcReplyFrame{std::move(*chunk)};
  if (auto* done = std::get_if<ProxyResponseDone>(&message.value)) return DcReplyFrame{std::move(*done)};
  if (auto* error = std::get_if<ProxyResponseError>(&message.value)) return DcReplyFrame{std::move(*error)};
  return std::nullopt;
}

std::optional<DcReplyFrame> reply_frame_of(EncryptedDcFrame& frame) {
  if (auto* whole = std::get_if<EncryptedProxyResponse>(&frame)) return DcReplyFrame{std::move(*whole)};
  if (auto* piece = std::get_if<EncryptedProxyStreamChunk>(&frame)) return DcReplyFrame{std::move(*piece)};
  return std::nullopt;
}

bool is_plain_request(const DataChannelMessage& message) {
  return std::holds_alternative<ProxyRequest>(message.value) ||
         std::holds_alternative<ProxyRequestStart>(message.value) ||
         std::holds_alternative<ProxyRequestChunk>(message.value) ||
         std::holds_alternative<ProxyRequestEnd>(message.value);
}

asio::awaitable<void> take_plain(const Run& run, DataChannelMessage message, const std::string& payload) {
  if (auto reply = reply_frame_of(message)) {
    (void)relay_reply_frame(run.service->books, run.service->cluster_id, run.channel, std::move(*reply),
                            run.executor);
    co_return;
  }
  if (std::holds_alternative<Ping>(message.value)) {
    std::string pong = serialize_data_channel_message(DataChannelMessage{Pong{}});
    (void)co_await run.channel->send(std::move(pong));
    co_return;
  }
  if (std::holds_alternative<Pong>(message.value)) co_return;
  if (is_plain_request(message) && run.service->role != DataChannelRole::provider) {
    console::out(raw_payload_line(platform::core::lossy_utf8(payload)));
    co_return;
  }
  (void)co_await take_plain_request(run, message);
}

}  // namespace

asio::awaitable<void> run_data_channel_service(std::shared_ptr<DataChannelService> service,
                                               std::string payload) {
  auto channel = service->channel.lock();
  if (!channel) co_return;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const Run run{service, channel, executor};
  DcFrame frame = parse_dc_frame(payload);
  if (auto* sealed = std::get_if<EncryptedDcFrame>(&frame)) {
    if (auto reply = reply_frame_of(*sealed)) {
      const bool taken =
          relay_reply_frame(service->books, service->cluster_id, channel, std::move(*reply), run.executor);
      if (!taken && service->role == DataChannelRole::provider)
        console::out(raw_payload_line(platform::core::lossy_utf8(payload)));
    } else if (service->role == DataChannelRole::provider) {
      co_await take_sealed_request(run, std::move(*sealed));
    } else {
      console::out(raw_payload_line(platform::core::lossy_utf8(payload)));
    }
  } else if (auto* plain = std::get_if<DataChannelMessage>(&frame)) {
    co_await take_plain(run, std::move(*plain), payload);
  } else {
    console::out(raw_payload_line(std::get<RawDcPayload>(frame).text));
  }
}

}  // namespace zurera
