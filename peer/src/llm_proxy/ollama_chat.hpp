#pragma once
// POST /api/chat: an Ollama chat request answered in the Ollama chat format
// whatever server serves it. A model held by an attached Ollama server, or by
// no attached server (the peer network), takes the Ollama-native forward; a
// model of another kind of server is sent to its chat-completions endpoint and
// the reply converted back: one JSON object, or NDJSON lines made from its
// event stream.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "llm_proxy/proxy_context.hpp"
#include "platform/http/response.hpp"

namespace zurera {

boost::asio::awaitable<platform::http::Response> handle_ollama_chat(std::shared_ptr<ProxyContext> state,
                                                                    std::string body);

}  // namespace zurera
