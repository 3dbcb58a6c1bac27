#pragma once
// An LLM registry with one attached server, the fake `server` (registered as
// an Ollama server, id "ol", unless another kind is named), synced and listed
// once: what the provider-side tests serve their requests from. A peer's
// request is served only for a model the server listed then. The listing's
// requests are forgotten: the server's records are the test's.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "config/client_config.hpp"
#include "config/llm_server_entry.hpp"
#include "llm_registry/llm_registry.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "peer/tests/fakes/fake_llm_server.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace zurera::test {

inline boost::asio::awaitable<Result<SharedLlmRegistry>> one_server_registry(FakeLlmServer& fake,
                                                                             std::string kind = "ollama") {
  LlmRegistryServices services;
  auto http = platform::http::Client::create();
  services.llm_client = std::make_shared<LlmClientCell>(*http);
  SharedLlmRegistry registry = new_llm_registry(services);
  ClientConfig servers;
  LlmServerEntry server;
  server.id = "ol";
  server.kind = std::move(kind);
  server.url = fake.base_url();
  server.attached = true;
  servers.llm_servers.push_back(std::move(server));
  auto synced = co_await sync_llm_registry_api(*registry, servers);
  if (!synced) co_return fail(std::move(synced.error()));
  (void)co_await rebuild_model_catalog(*registry, GpuProbeMode::Off);
  fake.http().forget_requests();
  co_return registry;
}

}  // namespace zurera::test
