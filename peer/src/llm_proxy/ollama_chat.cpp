#include "llm_proxy/ollama_chat.hpp"

#include <boost/asio/this_coro.hpp>

#include "agent_compat/request_shaping.hpp"
#include "llm_backend/backend_requests.hpp"
#include "llm_proxy/chat_handler.hpp"
#include "llm_proxy/local_usage.hpp"
#include "llm_proxy/ndjson_relay.hpp"
#include "llm_proxy/ollama_native.hpp"
#include "llm_proxy/server_choice.hpp"
#include "llm_registry/ollama_chunks.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr std::string_view kOllamaChatPath = "/api/chat";

// What a server's error body says: the message of an error object in the
// OpenAI form ({"error":{"message":…}}) or Ollama's ({"error":"…"}), else the
// body's text as it came.
std::string server_error_text(const std::string& body) {
  const Json value = parse_json_value(body).value_or(Json());
  if (const Json* error = json_member(value, "error")) {
    if (const std::string* text = json_text(*error)) return *text;
    if (const std::string* text = json_text_member(*error, "message")) return *text;
  }
  return body;
}

// A server's refusal in Ollama's error form, {"error":"<text>"}, with the
// server's status: Ollama clients read "error" as the text of the failure.
http::Response upstream_error_reply(const ProxyError& error) {
  const Json reply = {{"error", server_error_text(error.message)}};
  return http::Response::text(error.status, compact_json(reply), http::kApplicationJson);
}

// The chat-completions request: the client's body with the generation
// defaults, its "stream" flag, the model without ".gguf" and, when streamed,
// the usage asked for so that it can be recorded (usage_option: what this
// request put into "stream_options" for it).
struct CompletionRequest {
  Json body;
  AddedUsageOption usage_option = AddedUsageOption::none;
};

CompletionRequest completion_request(Json body, const GenerationDefaults& defaults, bool stream,
                                     const std::optional<std::string>& model) {
  if (body.is_null()) body = Json::object();
  apply_default_num_predict(body, defaults.num_predict);
  apply_default_num_ctx(body, defaults.num_ctx);
  body["stream"] = stream;
  if (model) body["model"] = strip_gguf_suffix(*model);
  CompletionRequest request;
  request.usage_option = add_stream_usage_option(body);
  request.body = std::move(body);
  return request;
}

asio::awaitable<http::Response> converted_chat(std::shared_ptr<ProxyContext> state, const LlmBackend& server,
                                               Json body, bool stream, std::optional<std::string> model) {
  if (!body.is_null() && !body.is_object()) {
    co_return error_response({400, std::string(kNotJsonObjectText)});
  }
  const std::string label = model.value_or("model");
  CompletionRequest forward =
      completion_request(std::move(body), current_generation_defaults(*state), stream, model);
  const auto* custom = std::get_if<CustomBackend>(&server.variant);
  const std::string url = custom != nullptr ? backend_chat_url(*custom, model.value_or(""))
                                            : server.base_url() + "/v1/chat/completions";
  // A strict server that refuses the usage option gets the chat once more
  // without it (its stream then carries no usage, recorded as zero).
  auto sent = co_await open_chat_reply(server, url, std::move(forward.body), forward.usage_option);
  if (!sent) {
    // The server's own refusal comes back as a JSON error.
    const BackendFailure& failure = sent.error();
    co_return failure.server_answered ? upstream_error_reply(failure.error) : error_response(failure.error);
  }
  const auto executor = co_await asio::this_coro::executor;
  const std::string content_type(sent->headers().get("content-type").value_or(""));
  if (stream && content_type.find(http::kEventStream) != std::string::npos) {
    co_return http::Response::streamed(
        200, http::kNdjson,
        relay_sse_as_ollama_chat(std::move(*sent), label, local_usage_sink(state, executor, label)));
  }
  // A reply cut short, silent past the idle time-out or not JSON is a failure,
  // never an empty answer, and leaves no usage record.
  auto whole = co_await sent->read_all(server.client().options().body_limit);
  if (!whole) co_return error_response(backend_read_error(whole.error()));
  auto reply = parse_json_document(*whole);
  if (!reply) co_return error_response(backend_reply_not_json_error(reply.error(), *whole));
  // A server that ignored the stream flag: its JSON goes on as it came.
  if (stream) co_return http::Response::text(200, std::move(*whole), http::kApplicationJson);
  record_local_usage(*state, executor, label, usage_from_value(*reply).value_or(TokenUsage{}));
  co_return http::Response::text(200, ollama_whole_chat_reply(*reply, label), http::kApplicationJson);
}

}  // namespace

asio::awaitable<http::Response> handle_ollama_chat(std::shared_ptr<ProxyContext> state, std::string body) {
  Json parsed = parse_json_value(body).value_or(Json());
  const std::optional<std::string> model = body_text_member(parsed, "model");
  const Json* flag = json_member(parsed, "stream");
  const bool stream = flag != nullptr && flag->is_boolean() && flag->get<bool>();
  if (model && !state->llm_registry->find_backend_for_model(*model)) {
    co_return co_await forward_ollama_native(std::move(state), std::move(body), std::string(kOllamaChatPath));
  }
  auto chosen = check_setup_and_servers(*state, model);
  if (!chosen) co_return error_response(chosen.error());
  const SharedBackend server = std::move(*chosen);
  if (server->is_ollama()) {
    co_return co_await forward_ollama_native(std::move(state), std::move(body), std::string(kOllamaChatPath));
  }
  co_return co_await converted_chat(std::move(state), *server, std::move(parsed), stream, model);
}

}  // namespace zurera
