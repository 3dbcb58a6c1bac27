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

// A failed attach is reported as "⚠️ Registry sync failed: {}" and ends the
// re-sync; the servers the configuration no longer attaches are gone from the
// registry all the same, their models from its catalogue. Otherwise every
// server is listed again. The registry publishes each catalogue whose models
// changed. Never fails.
boost::asio::awaitable<void> resync_llm_registry(const ClientApiContext& context);

}  // namespace zurera
