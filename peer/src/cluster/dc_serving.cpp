#include "cluster/dc_serving.hpp"

#include "agent_compat/env_switch.hpp"
#include "agent_compat/request_shaping.hpp"
#include "cluster/dc_limits.hpp"
#include "cluster/dc_sealed_reply.hpp"
#include "cluster/dc_send.hpp"
#include "cluster/dc_vault.hpp"
#include "lobby/usage_report.hpp"
#include "platform/core/console.hpp"
#include "tx_db/blocked_peers.hpp"
#include "webrtc/dc_framing.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;
using Json = nlohmann::json;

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
  const bool redacted = env_switch_on(read_process_env("ZURERA_REDACT_LOGS"));
  console::out(proxy_request_received_line(req_id, path, bytes, redacted));
}

namespace {

std::string model_of(const Json& body) {
  auto found = body.is_object() ? body.find("model") : body.end();
  return body.is_object() && found != body.end() && found->is_string() ? found->get<std::string>() : "unknown";
}

// The refusal text of the checks, in their order, or none.
asio::awaitable<std::optional<std::string>> refusal(const DataChannelBooks& books, const DcServeRequest& request,
                                                    const std::string& model) {
  const auto blocked = co_await tx_db_is_peer_blocked(books.context().tx_db, request.consumer_peer);
  if (blocked && *blocked) {
    if (!request.seal)
      console::out("Rejected proxy request [" + request.req_id + "] — consumer " + request.consumer_peer +
                   " is blocked");
    co_return std::string(kDcBlockedText);
  }
  const ClientConfig config = books.config();
  for (const auto& cluster : config.clusters) {
    if (cluster.cluster_id != request.cluster_id) continue;
    if (!cluster.accepting_jobs.value_or(true)) {
      if (!request.seal)
        console::out("Rejected proxy request [" + request.req_id + "] — maintenance mode (cluster: " +
                     request.cluster_id + ")");
      co_return std::string(kDcMaintenanceText);
    }
    break;
  }
  if (request.approved_model && *request.approved_model != model) {
    if (!request.seal)
      console::out("Rejected proxy request [" + request.req_id + "] — model mismatch (expected " +
                   *request.approved_model + ", got " + model + ")");
    co_return std::string(kDcModelMismatchText);
  }
  co_return std::nullopt;
}

asio::awaitable<void> send_refusal(const DcServeRequest& request, std::string text) {
  if (request.seal) {
    co_await send_dc_e2ee_error(*request.channel, request.req_id, request.seal->aad_version, std::move(text));
  } else {
    const DataChannelMessage frame{ProxyResponseError{request.req_id, std::move(text)}};
    (void)co_await serialize_dc_message_checked(*request.channel, frame);
  }
}

}  // namespace

asio::awaitable<void> serve_dc_request(std::shared_ptr<DataChannelBooks> books, DcServeRequest request) {
  const DataChannelServiceContext& ctx = books->context();
  RequestRateTracker fallback_rates;
  RequestRateTracker& rates = ctx.request_rates ? *ctx.request_rates : fallback_rates;
  if (request.seal) log_proxy_request_received(request.req_id, request.path, std::nullopt);
  const std::uint64_t request_bytes = compact_json_size(request.body);
  const std::string model = model_of(request.body);
  rates.track_request_start(request.req_id, request.consumer_peer, model, request_bytes);

  std::optional<std::string> refused = co_await refusal(*books, request, model);
  if (refused) {
    rates.track_request_failure(request.req_id);
    co_await send_refusal(request, std::move(*refused));
    co_return;
  }
  if (request.vault_request) {
    EncryptedProxyRequest sealed = std::move(*request.vault_request);
    const Result<std::string> served = co_await serve_dc_request_through_vault(books, request, std::move(sealed));
    if (!served) {
      rates.track_request_failure(request.req_id);
      co_return;
    }
    const TokenUsage usage = usage_from_reply_body(*served).value_or(TokenUsage{});
    rates.track_request_finish(request.req_id, usage.total_tokens, served->size());
    co_return;
  }
  const auto started = std::chrono::steady_clock::now();
  {
    const ClientConfig config = books->config();
    ensure_stream_usage_option(request.body);
    apply_default_num_predict(request.body, config.default_num_predict);
    apply_default_num_ctx(request.body, config.default_num_ctx);
  }
  console::out("Forwarding proxy request [" + request.req_id + "] model=" + model + " path=" + request.path +
               " to backend...");
  if (request.seal) {
    const StreamMessage header = encrypted_stream_header(request.req_id, request.seal->aad_version);
    auto sent = co_await send_dc_e2ee_message(*request.channel, header);
    if (!sent) {
      rates.track_request_failure(request.req_id);
      co_return;
    }
  }
  if (!ctx.llm_registry) {
    rates.track_request_failure(request.req_id);
    std::string text = "Proxy Error: backend not configured";
    co_await send_refusal(request, std::move(text));
    co_return;
  }
  auto forwarded = co_await forward_chat_completion(*ctx.llm_registry, request.path, model, request.body);
  if (!forwarded) {
    if (!request.seal)
      console::out("❌ Ollama proxy forwarding failed for [" + request.req_id + "]: " + forwarded.error());
    rates.track_request_failure(request.req_id);
    std::string text = "Proxy Error: " + forwarded.error();
    co_await send_refusal(request, std::move(text));
    co_return;
  }

  SealedReply sealed{books, request, {}, 0};
  StreamUsageBuffer reply;
  std::uint64_t bytes_sent = 0;
  std::optional<std::string> broken;
  for (;;) {
    auto piece = co_await forwarded->next_piece();
    if (!piece) {
      broken = piece.error();
      break;
    }
    if (!*piece) break;
    const std::string& text = **piece;
    bytes_sent += text.size();
    const auto usage = scan_stream_chunk_usage(reply, text);
    rates.track_request_chunk(request.req_id, text.size(), usage ? usage->total_tokens : 0);
    if (request.seal) {
      sealed.pending += text;
      const bool flushed = co_await sealed.flush(false);
      if (!flushed) {
        rates.track_request_failure(request.req_id);
        co_return;
      }
    } else {
      // A closed channel fails every later send; the reply is still read to its end.
      (void)co_await send_plain_reply_text(*request.channel, request.req_id, text);
    }
  }
  if (broken) {
    // What arrived goes out first; the error then ends the reply.
    if (request.seal) {
      const bool flushed = co_await sealed.flush(false);
      if (flushed && !sealed.pending.empty()) (void)co_await sealed.send_piece(sealed.pending, false);
    }
    rates.track_request_failure(request.req_id);
    std::string text = "Proxy Error: " + *broken;
    co_await send_refusal(request, std::move(text));
    co_return;
  }
  if (request.seal) {
    const bool ended = co_await sealed.flush(true);
    if (!ended) {
      rates.track_request_failure(request.req_id);
      co_return;
    }
  } else {
    const DataChannelMessage done{ProxyResponseDone{request.req_id}};
    (void)co_await serialize_dc_message_checked(*request.channel, done);
    console::out("✅ Successfully streamed response for [" + request.req_id + "]");
  }
  const TokenUsage usage = usage_from_reply_body(reply.text()).value_or(TokenUsage{});
  rates.track_request_finish(request.req_id, usage.total_tokens, bytes_sent);
  UsageReportInput report{.req_id = request.req_id,
                          .role = "provider",
                          .peer_id = books->own_peer_id(),
                          .remote_peer_id = request.consumer_peer,
                          .model = model,
                          .path = request.path,
                          .usage = usage,
                          .bytes_sent = bytes_sent,
                          .bytes_received = request_bytes,
                          .duration_ms = elapsed_ms(started)};
  auto sink = ctx.usage_sink ? ctx.usage_sink(request.cluster_id) : nullptr;
  const auto executor = co_await asio::this_coro::executor;
  spawn_token_usage_report(executor, ctx.tx_db, std::move(sink), std::move(report));
}

}  // namespace zurera
