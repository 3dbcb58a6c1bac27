#include "llm_backend/chat_send.hpp"

#include <utility>

#include "llm_backend/backend_requests.hpp"

namespace zurera {

namespace http = platform::http;

namespace {

std::string written(const Json& body, std::size_t size_hint) {
  std::string text;
  text.reserve(size_hint);
  append_compact_json(text, body);
  return text;
}

// Whether the server refused the usage option, and this peer had added it.
bool refused_added_option(const BackendSendFailure& failure, AddedUsageOption added) {
  const auto* refusal = std::get_if<ServerRefusal>(&failure);
  return added != AddedUsageOption::none && refusal != nullptr &&
         names_usage_option_refusal(refusal->status, refusal->body);
}

}  // namespace

boost::asio::awaitable<std::expected<http::ClientStream, BackendSendFailure>> open_backend_json_reply(
    const LlmBackend& backend, std::string_view path, std::string body) {
  auto sent = co_await post_backend_json_streamed(backend, path, std::move(body));
  if (!sent) co_return std::unexpected(BackendSendFailure(std::move(sent.error())));
  const unsigned status = sent->status();
  if (status >= 200 && status < 300) co_return std::move(*sent);
  auto text = co_await sent->read_all(kRefusalBodyLimit);
  ServerRefusal refusal;
  refusal.status = status;
  if (text) refusal.body = std::move(*text);
  co_return std::unexpected(BackendSendFailure(std::move(refusal)));
}

bool names_usage_option_refusal(unsigned status, std::string_view body) {
  if (status < 400 || status > 499) return false;
  return body.find("stream_options") != std::string_view::npos ||
         body.find("include_usage") != std::string_view::npos;
}

boost::asio::awaitable<std::expected<http::ClientStream, BackendSendFailure>> send_chat_request(
    const LlmBackend& backend, std::string_view path, Json body, AddedUsageOption added,
    std::size_t size_hint) {
  auto sent = co_await open_backend_json_reply(backend, path, written(body, size_hint));
  if (sent || !refused_added_option(sent.error(), added)) co_return std::move(sent);
  if (!remove_added_usage_option(body, added)) co_return std::move(sent);
  co_return co_await open_backend_json_reply(backend, path, written(body, size_hint));
}

}  // namespace zurera
