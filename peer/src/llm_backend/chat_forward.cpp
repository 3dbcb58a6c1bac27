#include "llm_backend/chat_forward.hpp"

#include <array>
#include <utility>

#include "llm_backend/backend.hpp"
#include "llm_backend/chat_send.hpp"
#include "platform/core/console.hpp"
#include "platform/http/url.hpp"

namespace zurera {

namespace http = platform::http;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 7> kInferencePaths{
    "/v1/chat/completions", "/api/chat",      "/api/generate", "/api/embed",
    "/api/embeddings",      "/v1/embeddings", "/v1/responses"};
constexpr std::size_t kErrorTextChars = 500;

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

// What of a peer's chat request the peers' own shaping added to learn its
// usage, which a strict server that refuses it gets the chat without. The
// request does not say who added it: a chat converted from an Ollama chat owes
// all its "stream_options" to the shaping (Ollama clients know no such
// member); a chat completion only the member as the shaping writes it,
// {"include_usage": true} on a streamed request (a client that asked for its
// usage in those very words then goes without it too).
AddedUsageOption peers_usage_option(const json& sent, bool converted) {
  const json* options = json_member(sent, "stream_options");
  if (options == nullptr) return AddedUsageOption::none;
  if (converted) return AddedUsageOption::stream_options;
  const json* stream = json_member(sent, "stream");
  const bool streamed = stream != nullptr && stream->is_boolean() && stream->get<bool>();
  if (streamed && *options == json::object({{"include_usage", true}}))
    return AddedUsageOption::stream_options;
  return AddedUsageOption::none;
}

// What a streamed reply to the request must carry to be an answer. Ollama
// streams unless told not to.
ForwardedChat::Answer expected_answer(std::string_view path, const json& sent) {
  const json* stream = json_member(sent, "stream");
  const bool streamed =
      stream != nullptr && stream->is_boolean() ? stream->get<bool>() : path != "/v1/chat/completions";
  if (!streamed) return ForwardedChat::Answer::whole;
  if (path == "/v1/chat/completions") return ForwardedChat::Answer::chat_events;
  if (path == "/api/chat" || path == "/api/generate") return ForwardedChat::Answer::json_lines;
  return ForwardedChat::Answer::any;
}

// The failure as the other peer reads it.
std::string send_failure_text(const BackendSendFailure& failure) {
  if (const auto* refusal = std::get_if<ServerRefusal>(&failure)) {
    return "upstream " + http::status_text(refusal->status) + ": " +
           first_characters(refusal->body, kErrorTextChars);
  }
  return std::get<http::NetError>(failure);
}

}  // namespace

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
  AddedUsageOption usage_option = AddedUsageOption::none;
  if (!backend->is_ollama() && (path == "/api/chat" || path == "/v1/chat/completions")) {
    if (!sent.is_object() && !sent.is_null()) co_return fail("request body must be a JSON object");
    model = strip_gguf_suffix(model);
    sent["model"] = model;
    if (path == "/api/chat") {
      path = "/v1/chat/completions";
      pass_through = false;
    }
    usage_option = peers_usage_option(sent, !pass_through);
  }
  auto url = inference_url(backend->base_url(), path);
  if (!url) co_return fail(url.error());
  const ForwardedChat::Answer answer = expected_answer(path, sent);
  platform::core::console::out("Backend POST " + http::redact_url_userinfo(*url) + " (model=" + model + ")");

  auto reply = co_await send_chat_request(*backend, *url, std::move(sent), usage_option);
  if (!reply) co_return fail(send_failure_text(reply.error()));
  ForwardedChat forwarded = forwarded_chat(std::move(*reply), std::move(model), pass_through);
  forwarded.answer = answer;
  co_return forwarded;
}

}  // namespace zurera
