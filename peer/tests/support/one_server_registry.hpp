#pragma once
// An LLM registry with one attached server (an Ollama server, id "ol", unless
// another kind is named) at `base_url`, synced: what the provider-side tests
// serve their requests from.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "config/client_config.hpp"
#include "config/llm_server_entry.hpp"
#include "llm_registry/llm_registry.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace zurera::test {

inline boost::asio::awaitable<Result<SharedLlmRegistry>> one_server_registry(std::string base_url,
                                                                             std::string kind = "ollama") {
  LlmRegistryServices services;
  auto http = platform::http::Client::create();
  services.llm_client = std::make_shared<LlmClientCell>(*http);
  SharedLlmRegistry registry = new_llm_registry(services);
  ClientConfig servers;
  LlmServerEntry server;
  server.id = "ol";
  server.kind = std::move(kind);
  server.url = std::move(base_url);
  server.attached = true;
  servers.llm_servers.push_back(std::move(server));
  auto synced = co_await sync_llm_registry_api(*registry, servers);
  if (!synced) co_return fail(std::move(synced.error()));
  co_return registry;
}

}  // namespace zurera::test
