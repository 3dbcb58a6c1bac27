#include "remote_road/provider_road.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "agent_compat/request_shaping.hpp"
#include "config/membership_ops.hpp"
#include "llm_registry/ollama_reply.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"
#include "remote_road/road_records.hpp"
#include "tx_db/blocked_peers.hpp"
#include "tx_db/token_usage.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;
using Json = nlohmann::json;

namespace {

bool accepting_jobs(const RoadContext& ctx, const RoadRequest& request) {
  if (!ctx.config) return true;
  return ctx.config->read([&](const ClientConfig& config) {
    if (request.network == RoadNetwork::swarm) {
      const SwarmMembership* swarm = find_swarm_membership(config, request.network_id);
      return swarm == nullptr || swarm->accepting_jobs.value_or(true);
    }
    for (const auto& cluster : config.clusters) {
      if (cluster.cluster_id == request.network_id) return cluster.accepting_jobs.value_or(true);
    }
    return true;
  });
}

void shape_body(const RoadContext& ctx, Json& body) {
  ensure_stream_usage_option(body);
  if (!ctx.config) return;
  const auto [num_predict, num_ctx] = ctx.config->read([](const ClientConfig& config) {
    return std::make_pair(config.default_num_predict, config.default_num_ctx);
  });
  apply_default_num_predict(body, num_predict);
  apply_default_num_ctx(body, num_ctx);
}

struct SourceFailure {
  std::string text;  // as the consumer reads it
  RoadFailure where = RoadFailure::server_call;
};

// Reply text as it leaves: UTF-8, each byte that starts no character replaced
// by U+FFFD, as the local road relays it. A consumer refuses a reply that is
// not UTF-8, which would lose the whole answer for one broken line.
std::string leaving_text(std::string text) {
  if (platform::core::is_valid_utf8(text)) return text;
  return platform::core::lossy_utf8(text);
}

// Made outside the coroutines (g++ 12 and aggregate temporaries in them).
std::optional<SourceFailure> source_failure(std::string text, RoadFailure where = RoadFailure::server_call) {
  return SourceFailure{std::move(text), where};
}

std::optional<RoadRefusal> refusal_of(RoadRefusal::Reason reason, std::string text, std::string approved = {},
                                      std::string model = {}) {
  return RoadRefusal{reason, std::move(text), std::move(approved), std::move(model)};
}

// Where the reply comes from: the attached server that hosts the model (an
// Ollama chat it answers as chat completions converted on the way), or the
// inference vault's one sealed reply, opened here.
class ReplySource {
 public:
  asio::awaitable<std::optional<SourceFailure>> open(const RoadContext& ctx, const RoadRequest& request,
                                                     const std::string& model, const ReplyWriter& writer) {
    if (request.vault_request) co_return co_await ask_vault(ctx, request, writer);
    if (!ctx.llm_registry) co_return source_failure(writer.server_failure("backend not configured"));
    auto forwarded = co_await forward_chat_completion(*ctx.llm_registry, request.path, model, request.body);
    if (!forwarded) co_return source_failure(writer.server_failure(forwarded.error()));
    server_.emplace(std::move(*forwarded), model);
    co_return std::nullopt;
  }

  asio::awaitable<Result<std::optional<std::string>>> next() {
    if (server_) co_return co_await server_->next_piece();
    std::optional<std::string> text = std::move(vault_text_);
    vault_text_.reset();
    co_return text;
  }

 private:
  asio::awaitable<std::optional<SourceFailure>> ask_vault(const RoadContext& ctx, const RoadRequest& request,
                                                          const ReplyWriter& writer) {
    if (!ctx.vault || !request.seal)
      co_return source_failure(writer.vault_failure(kVaultUnexpectedReplyText), RoadFailure::vault);
    const StreamMessage answer = co_await ctx.vault(*request.vault_request);
    const auto* reply = std::get_if<EncryptedProxyResponse>(&answer.value);
    if (!reply || reply->req_id != request.req_id || reply->stream.value_or(false))
      co_return source_failure(writer.vault_failure(kVaultUnexpectedReplyText), RoadFailure::vault);
    // The vault's own failures come with their texts already.
    if (reply->error) co_return source_failure(*reply->error, RoadFailure::vault);
    const ReplySeal& seal = *request.seal;
    auto opened = decrypt_payload(seal.key, request.req_id, request.path, seal.room_id, reply->nonce,
                                  reply->ciphertext);
    std::string text = opened ? std::string(opened->begin(), opened->end()) : std::string();
    if (opened && !platform::core::is_valid_utf8(text)) opened = fail("invalid utf-8 sequence in reply");
    if (!opened) co_return source_failure(writer.vault_failure(opened.error()), RoadFailure::vault);
    vault_text_ = std::move(text);
    co_return std::nullopt;
  }

  std::optional<OllamaReplyStream> server_;
  std::optional<std::string> vault_text_;
};

// What `work` gives, unless the consumer goes first (none then): the work is
// cancelled, and whatever connection it held to the server closes with it.
template <typename T>
asio::awaitable<std::optional<T>> unless_consumer_gone(asio::awaitable<T> work, ReplyWriter& writer) {
  std::optional<asio::awaitable<void>> gone = writer.consumer_gone();
  if (!gone) {
    T done = co_await std::move(work);
    co_return std::optional<T>(std::move(done));
  }
  using namespace asio::experimental::awaitable_operators;
  std::variant<T, std::monostate> raced = co_await (std::move(work) || std::move(*gone));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(raced)));
}

void consumer_left(const RoadRequest& request) {
  console::err("Proxy request [" + request.req_id + "]: consumer " + request.requester_id.str() +
               " is gone; its reply is no longer read and the server's connection is let go");
}

void consumer_left_unserved(RequestRateTracker* rates, const RoadRequest& request) {
  if (rates) rates->track_request_failure(request.req_id);
  consumer_left(request);
}

}  // namespace

asio::awaitable<std::optional<RoadRefusal>> road_refusal(SharedRoadContext ctx, const RoadRequest& request,
                                                         const std::string& model,
                                                         const ReplyWriter& writer) {
  const auto blocked = co_await tx_db_is_peer_blocked(ctx->tx_db, request.requester_id.str());
  if (blocked && *blocked) co_return refusal_of(RoadRefusal::Reason::blocked, std::string(kRoadBlockedText));
  if (!accepting_jobs(*ctx, request))
    co_return refusal_of(RoadRefusal::Reason::maintenance, std::string(kRoadMaintenanceText));
  if (request.approved_model && *request.approved_model != model) {
    co_return refusal_of(RoadRefusal::Reason::model_mismatch, std::string(kRoadModelMismatchText),
                         *request.approved_model, model);
  }
  if (!is_forwardable_inference_path(request.path)) {
    co_return refusal_of(RoadRefusal::Reason::path,
                         writer.server_failure("path not allowed: " + request.path));
  }
  // A model none of this peer's servers hosts now (its server was withdrawn
  // a moment ago, its friends not told yet) goes to no other server: that one
  // would answer with another model under this one's name.
  if (ctx->llm_registry && !ctx->llm_registry->find_backend_for_model(model)) {
    std::string text = model_not_hosted_text(model);
    console::err("Proxy request [" + request.req_id + "] of " + request.requester_id.str() +
                 " refused: " + text);
    co_return refusal_of(RoadRefusal::Reason::model_not_hosted, std::move(text), {}, model);
  }
  co_return std::nullopt;
}

asio::awaitable<void> serve_road_request(SharedRoadContext ctx, RoadRequest request, ReplyWriter& writer) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string model = road_model_of(request.body);
  const std::uint64_t request_bytes = road_body_bytes(request.body);
  RequestRateTracker* rates = request.vault_run ? nullptr : ctx->request_rates.get();
  if (rates) rates->track_request_start(request.req_id, request.requester_id.str(), model, request_bytes);

  if (!request.vault_run) {
    std::optional<RoadRefusal> refusal = co_await road_refusal(ctx, request, model, writer);
    if (refusal) {
      if (rates) rates->track_request_failure(request.req_id);
      co_await writer.refuse(*refusal);
      co_return;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  // The vault gets the request as it was sealed; the vault's own run sends it as it came.
  if (!request.vault_request && !request.vault_run) {
    shape_body(*ctx, request.body);
    console::out_later("Forwarding proxy request [" + request.req_id + "] model=" + model +
                       " path=" + request.path + " to backend...");
  }
  const bool open = co_await writer.start();
  if (!open) {
    if (rates) rates->track_request_failure(request.req_id);
    co_return;
  }
  // A consumer gone meanwhile stops the server's call and the reading of its
  // reply: the source goes, and with it the server's connection.
  ReplySource source;
  auto opened = co_await unless_consumer_gone(source.open(*ctx, request, model, writer), writer);
  if (!opened) {
    consumer_left_unserved(rates, request);
    co_return;
  }
  if (std::optional<SourceFailure>& unserved = *opened) {
    if (rates) rates->track_request_failure(request.req_id);
    co_await writer.fail(std::move(unserved->text), unserved->where);
    co_return;
  }

  StreamUsageBuffer reply;
  std::uint64_t bytes_sent = 0;
  // The consumer went after the server's reply had begun: a transport that
  // counts such a reply as served records what had come up to the cut.
  bool cut = false;
  for (;;) {
    auto read = co_await unless_consumer_gone(source.next(), writer);
    if (!read) {
      if (!writer.records_cut_reply()) {
        consumer_left_unserved(rates, request);
        co_return;
      }
      consumer_left(request);
      cut = true;
      break;
    }
    auto& piece = *read;
    if (!piece) {
      if (rates) rates->track_request_failure(request.req_id);
      co_await writer.fail(writer.server_failure(piece.error()), RoadFailure::reply_stream);
      co_return;
    }
    if (!*piece) break;
    const std::string text = leaving_text(std::move(**piece));
    if (text.empty()) continue;
    bytes_sent += text.size();
    const auto usage = scan_stream_chunk_usage(reply, text);
    if (rates) rates->track_request_chunk(request.req_id, text.size(), usage ? usage->total_tokens : 0);
    const bool written = co_await writer.write(text);
    if (!written) {
      if (rates) rates->track_request_failure(request.req_id);
      co_return;
    }
  }
  if (!cut) {
    const bool finished = co_await writer.finish();
    if (!finished) {
      if (rates) rates->track_request_failure(request.req_id);
      co_return;
    }
  }
  if (request.vault_run) co_return;
  const TokenUsage usage = usage_from_reply_body(reply.text()).value_or(TokenUsage{});
  if (rates) rates->track_request_finish(request.req_id, usage.total_tokens, bytes_sent);
  hand_off_record(*ctx, executor,
                  RoadRecord{.req_id = request.req_id,
                             .role = "provider",
                             .network = request.network,
                             .network_id = request.network_id,
                             .own_peer_id = request.own_peer_id,
                             .remote_peer_id = request.requester_id.str(),
                             .model = model,
                             .path = request.path,
                             .usage = usage,
                             .bytes_sent = bytes_sent,
                             .bytes_received = request_bytes,
                             .duration_ms = road_elapsed_ms(started)});
}

}  // namespace zurera
