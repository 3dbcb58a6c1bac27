#include "api/registry_resync.hpp"

#include "gpu/probe_mode.hpp"
#include "llm_registry/llm_registry_sync.hpp"
#include "platform/core/console.hpp"

namespace zurera {

namespace console = platform::core::console;

namespace {

std::vector<LlmServerEntry> attached_entries(const ClientConfig& config) {
  std::vector<LlmServerEntry> out;
  for (const LlmServerEntry& entry : config.llm_servers) {
    if (entry.attached) out.push_back(entry);
  }
  return out;
}

}  // namespace

boost::asio::awaitable<void> resync_llm_registry(const ClientApiContext& context) {
  for (int round = 0; round < kResyncRounds; ++round) {
    const ClientConfig config = context.config->snapshot();
    if (auto synced = co_await sync_llm_registry_api(*context.llm_registry, config); !synced) {
      console::err("⚠️ Registry sync failed: " + synced.error());
      co_return;
    }
    const bool changed_meanwhile = context.config->read(
        [&](const ClientConfig& current) { return attached_entries(current) != attached_entries(config); });
    if (!changed_meanwhile) break;
  }

  // With no server left the sync installed (and published) an empty catalogue.
  if (context.llm_registry->attached_server_count() == 0) co_return;
  // The probe mode is read afresh: a changed variable counts from the next change.
  (void)co_await rebuild_model_catalog(*context.llm_registry, gpu_probe_mode());
}

}  // namespace zurera
