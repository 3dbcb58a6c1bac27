#pragma once
// Ollama routes that need no translation: the request goes to one attached
// server and its whole reply comes back ("application/json" on a 2xx, the
// server's status and text otherwise).
//   POST /api/embeddings  "/api/embeddings" on an Ollama server, "/v1/embeddings" on any other
//   POST /api/embed       Ollama servers only
//   POST /v1/embeddings   any server that hosts the model
//   POST /api/pull, /api/push, /api/create   Ollama servers only
//   GET  /api/version     the Ollama server's own answer, else {"version": kind word}
// Embeddings never go to the peer network: a model no attached server hosts is refused.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "llm_proxy/proxy_context.hpp"
#include "platform/http/response.hpp"

namespace zurera {

boost::asio::awaitable<platform::http::Response> handle_api_embeddings(std::shared_ptr<ProxyContext> state,
                                                                       std::string body);
boost::asio::awaitable<platform::http::Response> handle_ollama_embed(std::shared_ptr<ProxyContext> state,
                                                                     std::string body);
boost::asio::awaitable<platform::http::Response> handle_openai_embeddings(std::shared_ptr<ProxyContext> state,
                                                                          std::string body);

// Pull names the model with "name" (when the key is there) or "model"; push and
// create with "name", else "model". A named model that an attached server holds
// is acted on only on that server, and only when it is an Ollama server; a pull
// or create of a model no server holds yet goes to the first attached Ollama
// server; push needs the holder. Without a name, the first attached server.
boost::asio::awaitable<platform::http::Response> handle_api_pull(std::shared_ptr<ProxyContext> state,
                                                                 std::string body);
boost::asio::awaitable<platform::http::Response> handle_api_push(std::shared_ptr<ProxyContext> state,
                                                                 std::string body);
boost::asio::awaitable<platform::http::Response> handle_api_create(std::shared_ptr<ProxyContext> state,
                                                                   std::string body);

boost::asio::awaitable<platform::http::Response> handle_api_version(std::shared_ptr<ProxyContext> state);

}  // namespace zurera
