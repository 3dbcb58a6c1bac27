#pragma once
// A request on its way to an attached server, and the one resend that a
// strict server's refusal of the usage option gets. Streamed chats carry
// "stream_options": {"include_usage": true}, added by the peers' own shaping
// so that their usage can be recorded; servers that refuse members they do not
// know (FastAPI/pydantic and axum ones with 422, others with 400) refuse it.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "agent_compat/request_shaping.hpp"
#include "llm_backend/backend.hpp"
#include "platform/http/client.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

// The body of a server's answer outside 2xx is read up to this size.
inline constexpr std::size_t kRefusalBodyLimit = 1024 * 1024;

// A server's answer outside 2xx, with its body.
struct ServerRefusal {
  unsigned status = 0;
  std::string body;
};

// Why a request gave no reply to read: the HTTP client's error, or the
// server's refusal.
using BackendSendFailure = std::variant<platform::http::NetError, ServerRefusal>;

// post_backend_json_streamed; a 2xx reply is given to read as it arrives, any
// other answer is read whole (an unreadable body counts as empty) as the
// failure.
boost::asio::awaitable<std::expected<platform::http::ClientStream, BackendSendFailure>>
open_backend_json_reply(const LlmBackend& backend, std::string_view path, std::string body);

// Whether a server's refusal (its status and body) is a strict server's
// refusal of the usage option: a client error (400 from OpenAI-style servers,
// 422 from FastAPI or axum ones) whose text names "stream_options" or
// "include_usage".
bool names_usage_option_refusal(unsigned status, std::string_view body);

// open_backend_json_reply for a chat request, written as compact JSON (room
// for about `size_hint` bytes reserved first). `added` is what this peer put
// into the request's "stream_options" to learn its usage: when the server
// refuses the request naming that option and something was added, the
// request goes once more without it, and the second answer stands (its
// stream then carries no usage).
boost::asio::awaitable<std::expected<platform::http::ClientStream, BackendSendFailure>> send_chat_request(
    const LlmBackend& backend, std::string_view path, Json body, AddedUsageOption added,
    std::size_t size_hint = 0);

}  // namespace zurera
