#pragma once
// The Ollama-native forward behind POST /api/generate and the Ollama leg of
// POST /api/chat. A named model that no attached server hosts goes to the peer
// network and its reply streams back as NDJSON; anything else goes to an
// attached Ollama server (the one that hosts the model, else the first in
// order), whose reply is passed on whole or streamed, with its usage recorded.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "config/client_config_env.hpp"
#include "llm_proxy/proxy_context.hpp"
#include "platform/http/response.hpp"

namespace zurera {

// The body with the configured "options" defaults (num_predict, then
// num_ctx), re-written compact with sorted keys; text that is not JSON comes
// back unchanged.
std::string apply_generation_defaults(std::string body, const GenerationDefaults& defaults);

// The configuration's generation defaults, read under its lock for a copy.
GenerationDefaults current_generation_defaults(const ProxyContext& state);

// `path` is both the Ollama server's path and the one a serving peer gets.
boost::asio::awaitable<platform::http::Response> forward_ollama_native(std::shared_ptr<ProxyContext> state,
                                                                       std::string body, std::string path);

// POST /api/generate: the setup check; a model of the published local
// catalogue (or no model) needs an attached Ollama server; then the forward.
boost::asio::awaitable<platform::http::Response> handle_ollama_generate(std::shared_ptr<ProxyContext> state,
                                                                        std::string body);

}  // namespace zurera
