#include "llm_backend/chat_forward.hpp"

#include <array>
#include <utility>

#include "llm_backend/backend.hpp"
#include "platform/core/console.hpp"
#include "platform/http/url.hpp"

namespace zurera {

namespace http = platform::http;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 7> kInferencePaths{
    "/v1/chat/completions", "/api/chat",      "/api/generate", "/api/embed",
    "/api/embeddings",      "/v1/embeddings", "/v1/responses"};
constexpr std::size_t kErrorBodyLimit = 1024 * 1024;
constexpr std::size_t kErrorTextChars = 500;

http::ClientRequest chat_request(const LlmBackend& backend, const std::string& url, const json& body) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.set("Content-Type", "application/json");
  apply_bearer_auth(request.headers, backend.api_key());
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return request;
}

bool plain_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// A 2xx reply on its way back, with its content type when it is plain text.
ForwardedChat forwarded_chat(http::ClientStream reply, std::string model, bool pass_through) {
  ForwardedChat forwarded;
  if (const auto type = reply.headers().get("content-type"); type && plain_header_value(*type)) {
    forwarded.content_type = std::string(*type);
  }
  forwarded.stream = std::move(reply);
  forwarded.model = std::move(model);
  forwarded.pass_through = pass_through;
  return forwarded;
}

}  // namespace

bool names_usage_option_refusal(unsigned status, std::string_view body) {
  if (status < 400 || status > 499) return false;
  return body.find("stream_options") != std::string_view::npos ||
         body.find("include_usage") != std::string_view::npos;
}

bool is_forwardable_inference_path(std::string_view path) {
  if (!path.starts_with('/') || path.find("..") != std::string_view::npos) return false;
  for (std::string_view allowed : kInferencePaths) {
    if (path == allowed) return true;
  }
  return false;
}

Result<std::string> inference_url(std::string_view base_url, std::string_view path) {
  if (!is_forwardable_inference_path(path)) return fail("path not allowed: " + std::string(path));
  auto parts = http::split_url(base_url);
  if (!parts) return fail(parts.error());
  std::string base_path = parts->target;
  if (base_path.find_first_of("?#") != std::string::npos) {
    return fail("invalid server URL " + http::redact_url_userinfo(base_url));
  }
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  return parts->scheme + "://" + parts->host_header + base_path + std::string(path);
}

boost::asio::awaitable<Result<std::optional<std::string>>> ForwardedChat::next_piece() {
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) co_return fail(chunk.error());
    if (!*chunk) {
      std::string rest = joiner.finish();
      if (rest.empty()) co_return std::optional<std::string>{};
      co_return std::optional<std::string>(std::move(rest));
    }
    std::string text = joiner.push(**chunk);
    if (!text.empty()) co_return std::optional<std::string>(std::move(text));
  }
}

boost::asio::awaitable<Result<ForwardedChat>> forward_chat_completion(SharedBackend backend, std::string path,
                                                                      std::string model, const json& body) {
  if (!backend) co_return fail("backend not configured");

  json sent = body;
  bool pass_through = true;
  if (!backend->is_ollama() && (path == "/api/chat" || path == "/v1/chat/completions")) {
    if (!sent.is_object() && !sent.is_null()) co_return fail("request body must be a JSON object");
    model = strip_gguf_suffix(model);
    sent["model"] = model;
    if (path == "/api/chat") {
      path = "/v1/chat/completions";
      pass_through = false;
    }
  }
  auto url = inference_url(backend->base_url(), path);
  if (!url) co_return fail(url.error());
  platform::core::console::out("Backend POST " + http::redact_url_userinfo(*url) + " (model=" + model + ")");

  for (bool resent = false;;) {
    auto reply = co_await backend->client().send_streamed(chat_request(*backend, *url, sent));
    if (!reply) co_return fail(reply.error());
    const unsigned status = reply->status();
    if (status >= 200 && status < 300)
      co_return forwarded_chat(std::move(*reply), std::move(model), pass_through);
    auto text = co_await reply->read_all(kErrorBodyLimit);
    const std::string refusal = text ? std::move(*text) : std::string();
    // The usage option of a converted chat was asked for by the peers' own
    // shaping, not by the Ollama client: a strict server that refuses it gets
    // the chat once more without it.
    const bool usage_refused = !resent && !pass_through && sent.contains("stream_options") &&
                               names_usage_option_refusal(status, refusal);
    if (!usage_refused) {
      co_return fail("upstream " + http::status_text(status) + ": " +
                     first_characters(refusal, kErrorTextChars));
    }
    sent.erase("stream_options");
    resent = true;
  }
}

}  // namespace zurera
