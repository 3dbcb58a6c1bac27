#include "llm_proxy/chat_handler.hpp"

#include <boost/asio/this_coro.hpp>

#include "agent_compat/request_normalize.hpp"
#include "agent_compat/responses_reply.hpp"
#include "agent_compat/stream_collapse.hpp"
#include "agent_compat/tool_call_repair.hpp"
#include "config/client_config_env.hpp"
#include "llm_backend/backend_requests.hpp"
#include "llm_proxy/local_usage.hpp"
#include "llm_proxy/remote_routing.hpp"
#include "llm_proxy/server_choice.hpp"
#include "llm_proxy/stream_relay.hpp"
#include "network/remote_reply.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"
#include "tx_db/token_usage.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;
namespace console = platform::core::console;

namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";

struct ChatRequest {
  Json body;
  // Size of the body as received: the written form is about as long.
  std::size_t received_bytes = 0;
  bool stream = false;
  std::optional<std::string> model;  // set when "model" is a text
  // What the shaping put into "stream_options" to learn the usage: a strict
  // server that refuses it gets the request once more without it.
  AddedUsageOption usage_option = AddedUsageOption::none;
  RelaySettings relay;
};

http::Response json_reply(unsigned status, const Json& value) {
  return http::Response::text(status, compact_json(value), http::kApplicationJson);
}

ChatRequest prepare_request(ProxyContext& state, Json body, bool responses_mode) {
  // The configuration's defaults may change while the peer runs; the
  // environment's were read at start-up. The read lock is held for two copies.
  const GenerationDefaults defaults = state.config->read([&](const ClientConfig& config) {
    return generation_defaults(config, state.settings.env_generation_defaults);
  });
  NormalizedAgentRequest normalized =
      normalize_agent_request(std::move(body), defaults.num_predict, defaults.num_ctx);
  normalized.debug.response_format =
      responses_mode ? ChatApiKind::responses_api : ChatApiKind::chat_completions;
  state.agent_debug->begin_request(normalized.debug);

  ChatRequest request;
  request.stream = normalized.debug.stream;
  request.model = normalized.debug.model;
  request.usage_option = normalized.usage_option;
  request.relay.debug = state.agent_debug;
  request.relay.responses_mode = responses_mode;
  request.relay.has_tools = normalized.debug.tool_count != 0;
  request.body = std::move(normalized.body);
  return request;
}

asio::awaitable<http::Response> remote_branch(std::shared_ptr<ProxyContext> state, ChatRequest request,
                                              RemoteLimits limits) {
  const std::string& model = *request.model;
  if (state->settings.redact_logs) {
    console::out_later("🌐 Routing agent request to remote peer for model=" + model + " (payload redacted)");
  } else {
    console::out_later("🌐 Local model not found: '" + model + "'. Routing agent request to remote peer...");
  }
  auto routed = co_await route_remote_proxy_request(std::string(kChatPath), std::move(request.body), *state,
                                                    model, limits);
  if (!routed) co_return error_response({502, routed.error()});
  if (request.stream) {
    co_return http::Response::streamed(
        200, http::kEventStream,
        relay_remote_stream(std::move(*routed), std::move(request.relay), limits.reply_idle_timeout));
  }
  auto collected = co_await collect_remote_reply(*routed, limits);
  if (!collected) co_return error_response({502, collected.error()});
  Json collected_reply = parse_collected_reply(*collected);
  if (collected_reply.is_null()) {
    // What a provider passed on from a server that did not answer in JSON is no answer.
    auto document = parse_json_document(*collected);
    if (!document) co_return error_response(backend_reply_not_json_error(document.error(), *collected));
  }
  RepairedReply repaired = repair_text_tool_calls(std::move(collected_reply));
  store_response_debug(state->agent_debug.get(), repaired.debug);
  if (request.relay.responses_mode) repaired.reply = chat_completion_to_response(repaired.reply);
  co_return json_reply(200, repaired.reply);
}

// `backend` is the attached server that hosts the request's model (an absent
// model counts as ""), or null when none does.
asio::awaitable<http::Response> local_branch(std::shared_ptr<ProxyContext> state, ChatRequest request,
                                             SharedBackend backend) {
  if (!state->setup_complete->load()) co_return error_response({503, std::string(kSetupNotCompleteText)});
  const std::string model = request.model.value_or("");
  if (!backend) co_return error_response(model_not_hosted_error(model));
  const LlmBackend& server = *backend;
  const auto* custom = std::get_if<CustomBackend>(&server.variant);
  const std::string url =
      custom != nullptr ? backend_chat_url(*custom, model) : server.base_url() + std::string(kChatPath);

  // The request is written into room for about its received size.
  const std::size_t size_hint = request.received_bytes + request.received_bytes / 8 + 64;
  auto sent = co_await open_chat_reply(server, url, std::move(request.body), request.usage_option, size_hint);
  if (!sent) co_return error_response(sent.error().error);
  const unsigned status = sent->status();

  const auto executor = co_await asio::this_coro::executor;
  if (request.stream) {
    UsageSink sink = local_usage_sink(state, executor, model);
    co_return http::Response::streamed(
        status, http::kEventStream,
        relay_local_stream(std::move(*sent), std::move(request.relay), std::move(sink)));
  }
  // A reply cut short, silent past the idle time-out or not JSON is a failure,
  // never an empty answer, and leaves no usage record.
  auto whole = co_await sent->read_all(server.client().options().body_limit);
  if (!whole) co_return error_response(backend_read_error(whole.error()));
  auto value = parse_json_document(*whole);
  if (!value) co_return error_response(backend_reply_not_json_error(value.error(), *whole));
  const TokenUsage usage = usage_from_reply_body(platform::core::lossy_utf8(*whole)).value_or(TokenUsage{});
  RepairedReply repaired = repair_text_tool_calls(std::move(*value));
  store_response_debug(state->agent_debug.get(), repaired.debug);
  record_local_usage(*state, executor, model, usage);
  if (request.relay.responses_mode) repaired.reply = chat_completion_to_response(repaired.reply);
  co_return json_reply(status, repaired.reply);
}

}  // namespace

asio::awaitable<http::Response> handle_chat_completions(std::shared_ptr<ProxyContext> state, std::string body,
                                                        bool responses_mode) {
  const RemoteLimits limits = state->proxy_remote_limits;
  auto parsed = parse_json_document(body);
  if (!parsed) co_return error_response(unparsable_body_error(body, parsed.error()));
  ChatRequest request = prepare_request(*state, std::move(*parsed), responses_mode);
  // A request that names no model (an array, a text, no "model") can be
  // served by no server and no peer.
  if (!request.model) co_return error_response({400, std::string(kModelRequiredText)});
  request.received_bytes = body.size();
  SharedBackend backend = state->llm_registry->find_backend_for_model(request.model.value_or(""));
  // Only a named model that no attached server holds goes to the network, and
  // it does so before the setup check.
  if (request.model && !backend) {
    co_return co_await remote_branch(std::move(state), std::move(request), limits);
  }
  co_return co_await local_branch(std::move(state), std::move(request), std::move(backend));
}

std::string backend_chat_url(const CustomBackend& backend, std::string_view model) {
  const std::string base = trim_trailing_slashes(backend.base_url);
  for (const CustomModelEntry& entry : backend.models) {
    if (entry.id != model) continue;
    if (!entry.url || entry.url->empty()) break;
    const std::string& url = *entry.url;
    if (url.starts_with("http://") || url.starts_with("https://")) return url;
    if (url.starts_with('/')) return base + url;
    return base + "/" + url;
  }
  return base + std::string(kChatPath);
}

Json parse_collected_reply(std::string_view text) {
  const std::string_view trimmed = platform::core::trim_unicode(text);
  const bool chunks = trimmed.starts_with("data:") || trimmed.find("\ndata:") != std::string_view::npos ||
                      (trimmed.starts_with('{') && trimmed.find("\"choices\"") != std::string_view::npos &&
                       trimmed.find("\"delta\"") != std::string_view::npos);
  if (chunks) return collapse_chat_stream(trimmed);
  return parse_json_value(trimmed).value_or(Json(nullptr));
}

}  // namespace zurera
