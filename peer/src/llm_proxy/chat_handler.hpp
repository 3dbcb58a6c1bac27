#pragma once
// POST /v1/chat/completions and POST /v1/responses: a body that is not one JSON
// document is refused with 400, and so is one that names no model (400
// "model is required"); any other request is normalised into a
// chat-completions request and sent to the attached server that hosts its
// model, or to the peer network when none does. Streamed replies are
// relayed event by event; whole replies get their text tool calls repaired
// and, for /v1/responses, are answered as a Responses-API object.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm_backend/backend.hpp"
#include "llm_proxy/proxy_context.hpp"
#include "llm_proxy/proxy_error.hpp"
#include "platform/http/response.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

boost::asio::awaitable<platform::http::Response> handle_chat_completions(std::shared_ptr<ProxyContext> state,
                                                                         std::string body,
                                                                         bool responses_mode);

// The chat-completions URL of a custom endpoint for the model: the first
// declared model with that id and a non-empty url decides (absolute, "/"-rooted
// or relative to the base), else base + "/v1/chat/completions".
std::string backend_chat_url(const CustomBackend& backend, std::string_view model);

// A collected remote reply: a stream of chunks folds into one completion;
// anything else parses as one JSON value (null when it does not).
Json parse_collected_reply(std::string_view text);

}  // namespace zurera
