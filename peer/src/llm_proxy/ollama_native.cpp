/*
 * Sends a request in the Ollama format either to the peer network or to an attached Ollama server.
 * forward_ollama_native fills in the generation defaults, reads "stream" and "model" from the
 * result, and hands over to remote_leg when no attached server holds the named model, otherwise to
 * local_leg. Both legs can answer whole or streamed. handle_ollama_generate adds its own checks in
 * front and then joins the same path. Ownership of the state, body and names moves along the
 * chain, so a value has to be read before the call that takes it.
 */
#include "llm_proxy/ollama_native.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "agent_compat/request_shaping.hpp"
#include "llm_backend/backend_requests.hpp"
#include "llm_backend/reply_json.hpp"
#include "llm_proxy/local_usage.hpp"
#include "llm_proxy/ndjson_relay.hpp"
#include "llm_proxy/proxy_error.hpp"
#include "llm_proxy/remote_routing.hpp"
#include "llm_proxy/server_choice.hpp"
#include "network/remote_reply.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;
namespace console = platform::core::console;

namespace {

// `whole` is true only when the request said "stream": false. Otherwise the response is fixed at
// status 200 as soon as routing succeeds, so a failure later in the stream can no longer change
// the status. The parameters are taken by value because the coroutine needs them after it
// suspends.
asio::awaitable<http::Response> remote_leg(std::shared_ptr<ProxyContext> state, Json body, std::string path,
                                           std::string model, bool whole) {
  if (state->settings.redact_logs) {
    console::out_later("🌐 Routing request to remote peer for model=" + model + " (payload redacted)");
  } else {
    console::out_later("🌐 Local model not found: '" + model + "'. Routing to remote peer...");
  }
  ensure_stream_usage_option(body);
  const RemoteLimits limits = state->proxy_remote_limits;
  // `model` is copied here, not moved, because the streamed relay below still takes it.
  auto routed = co_await route_remote_proxy_request(std::move(path), std::move(body), *state, model, limits);
  if (!routed) co_return error_response({502, routed.error()});
  if (!whole) {
    co_return http::Response::streamed(
        200, http::kNdjson,
        relay_native_remote_stream(std::move(*routed), std::move(model), limits.reply_idle_timeout));
  }
  // A reply asked for whole ("stream": false) is read whole: a provider's failure (its server cut, silent
  // or not JSON) is a 502 that says why, never a 200 that ends in an error line.
  auto collected = co_await collect_remote_reply(*routed, limits);
  if (!collected) co_return error_response({502, collected.error()});
  // Several NDJSON lines do not parse as one document, so they keep their line feeds and the
  // NDJSON type. A reply of {"done":true} and a line feed does parse, loses the line feed and goes
  // out as JSON.
  const bool one_object = parse_json_document(*collected).has_value();
  // The peer's reply arrives in whole lines; one object is answered as the
  // object alone, as an Ollama server writes it, without the line feed after it.
  if (one_object) {
    while (!collected->empty() && (collected->back() == '\n' || collected->back() == '\r'))
      collected->pop_back();
  }
  co_return http::Response::text(200, std::move(*collected),
                                 one_object ? http::kApplicationJson : http::kNdjson);
}

// An empty `model` selects the default Ollama server and turns usage recording off. `shaped` is
// the request text with the defaults already in it.
asio::awaitable<http::Response> local_leg(std::shared_ptr<ProxyContext> state, std::string shaped,
                                          std::string path, std::string model, bool stream) {
  const SharedBackend backend = model.empty() ? state->llm_registry->default_ollama_backend()
                                              : state->llm_registry->ollama_backend_for_model(model);
  // A model held only by another kind of server also ends here: forward_ollama_native looks for a
  // holder of either kind, while this lookup accepts Ollama servers only.
  if (!backend) co_return error_response(no_ollama_server_error(*state->llm_registry, path));
  auto sent = co_await open_backend_reply(*backend, path, std::move(shaped));
  if (!sent) co_return error_response(sent.error().error);
  // Copied before `sent` is moved into the relay: the arguments of one call are evaluated in no
  // fixed order, so reading the status there could come after the move.
  const unsigned status = sent->status();
  const auto executor = co_await asio::this_coro::executor;
  // Usage is recorded only under a model name.
  UsageSink sink = model.empty() ? UsageSink() : local_usage_sink(state, executor, model);
  if (stream)
    co_return http::Response::streamed(status, http::kNdjson,
                                       relay_native_stream(std::move(*sent), std::move(sink)));

  const std::string content_type(sent->headers().get("content-type").value_or(""));
  auto whole = co_await sent->read_all(backend->client().options().body_limit);
  if (!whole) co_return error_response(backend_read_error(whole.error()));
  // A 2xx reply is one JSON object, or its lines are (a server that streamed
  // anyway); anything else is a failure, never an answer, and leaves no record.
  if (status >= 200 && status < 300) {
    // Replies with other statuses skip this check, since an error text need not be JSON; they are
    // passed on with their own status.
    if (auto broken = first_line_not_json(*whole))
      co_return error_response(backend_reply_not_json_error(*broken, *whole));
  }
  // A reply without readable usage is still recorded, with a default TokenUsage. The UTF-8
  // conversion serves only this reading; the client gets the text in `whole`.
  if (sink) sink(usage_from_reply_body(platform::core::lossy_utf8(*whole)).value_or(TokenUsage{}));
  // A substring search, so a type with parameters such as "application/json; charset=utf-8" still
  // counts as JSON. A missing or different type is answered as NDJSON.
  const bool json = content_type.find(http::kApplicationJson) != std::string::npos;
  co_return http::Response::text(status, std::move(*whole), json ? http::kApplicationJson : http::kNdjson);
}

}  // namespace

std::string apply_generation_defaults(std::string body, const GenerationDefaults& defaults) {
  std::optional<Json> value = parse_json_value(body);
  if (!value) return body;
  apply_default_num_predict(*value, defaults.num_predict);
  apply_default_num_ctx(*value, defaults.num_ctx);
  return compact_json(*value);
}

GenerationDefaults current_generation_defaults(const ProxyContext& state) {
  return state.config->read([&](const ClientConfig& config) {
    return generation_defaults(config, state.settings.env_generation_defaults);
  });
}

asio::awaitable<http::Response> forward_ollama_native(std::shared_ptr<ProxyContext> state, std::string body,
                                                      std::string path) {
  // The defaults go in before the choice of leg, so a remote peer and a local server both get
  // them.
  std::string shaped = apply_generation_defaults(std::move(body), current_generation_defaults(*state));
  std::optional<Json> parsed = parse_json_value(shaped);
  bool stream = false;
  std::string model;
  if (parsed) {
    const Json* flag = json_member(*parsed, "stream");
    // A "stream" that is absent or not a boolean leaves both `stream` and `whole` false. The
    // remote leg then streams, while the local leg reads the reply to its end before answering.
    stream = flag != nullptr && flag->is_boolean() && flag->get<bool>();
    // Ollama streams unless told not to.
    const bool whole = flag != nullptr && flag->is_boolean() && !flag->get<bool>();
    if (const std::string* name = json_text_member(*parsed, "model")) {
      model = *name;
      // A body that is not JSON, or has no text "model", never gets here and goes to local_leg
      // with an empty name.
      if (!state->llm_registry->find_backend_for_model(model)) {
        co_return co_await remote_leg(std::move(state), std::move(*parsed), std::move(path), std::move(model),
                                      whole);
      }
    }
  }
  co_return co_await local_leg(std::move(state), std::move(shaped), std::move(path), std::move(model),
                               stream);
}

asio::awaitable<http::Response> handle_ollama_generate(std::shared_ptr<ProxyContext> state,
                                                       std::string body) {
  const std::optional<std::string> model = body_text_member(parse_json_value(body).value_or(Json()), "model");
  if (!state->setup_complete->load()) co_return error_response({503, std::string(kSetupNotCompleteText)});
  bool needs_ollama = !model;
  if (model) {
    // A model missing from the published catalogue, or any model while none is published, skips
    // the server check below; the forward then decides from the registry.
    needs_ollama = state->peer_state->with([&](const PeerStateRecord& peer) {
      if (!peer.local_catalog) return false;
      const auto& names = peer.local_catalog->model_names;
      return std::find(names.begin(), names.end(), *model) != names.end();
    });
  }
  if (needs_ollama) {
    // Serves only as a check: the server found is not passed on, and local_leg looks it up again.
    const SharedBackend backend = model ? state->llm_registry->ollama_backend_for_model(*model)
                                        : state->llm_registry->default_ollama_backend();
    if (!backend) co_return error_response(no_ollama_server_error(*state->llm_registry, "/api/generate"));
  }
  co_return co_await forward_ollama_native(std::move(state), std::move(body), "/api/generate");
}

}  // namespace zurera
