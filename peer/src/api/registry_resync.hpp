#pragma once
// Bringing the LLM registry back in line with the configuration after a route
// changed a server or a model, and publishing the rebuilt local catalogue.
// Runs with no configuration lock held: it reads the record as it stands and,
// when another route changed the servers while it synced, syncs once more, so
// the last re-sync to finish always saw the last change.
#include <boost/asio/awaitable.hpp>

#include "api/api_context.hpp"

namespace zurera {

// How often a re-sync starts over when the servers keep changing under it.
inline constexpr int kResyncRounds = 3;

// A failed sync is reported as "⚠️ Registry sync failed: {}" and ends the
// re-sync with the catalogue unchanged. With no server left the published
// catalogue loses its models (the GPU status stays); otherwise the catalogue is
// rebuilt and published. Every publication advances the change counter.
// Never fails.
boost::asio::awaitable<void> resync_llm_registry(const ClientApiContext& context);

// Drops a server from the registry together with the cached catalogue and the
// model index (a re-sync rebuilds both).
void forget_registered_server(LlmRegistry& registry, const std::string& server_id);

}  // namespace zurera
