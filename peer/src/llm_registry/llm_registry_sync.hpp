#pragma once
// Keeping the registry in step with the configuration: attach every attached
// server entry, list every registered server and merge the listings into the
// local catalogue (first server wins per model name; later ones are collisions).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/client_config.hpp"
#include "gpu/probe_mode.hpp"
#include "llm_registry/llm_registry.hpp"
#include "platform/tasks/task_handle.hpp"

namespace zurera {

struct AttachResult {
  SharedBackend backend;
  std::optional<std::string> engine;
};

struct ServerListing {
  LlmServerEntry entry;
  ModelListing listing;
};

// A custom endpoint needs models with non-empty ids and at most the
// "chat-completions" API; other kinds pass.
Result<void> validate_custom_models(const LlmServerEntry& entry);

// Validates, reads the stored key, probes an inference cell's engine and
// builds the backend. Takes no registry lock.
boost::asio::awaitable<Result<AttachResult>> attach_server_entry(const LlmRegistry& registry,
                                                                 const LlmServerEntry& entry);

// Makes the registered servers equal to the configuration's attached entries.
// Every entry is attached outside the registry lock and the result swapped in
// under one short write lock. An entry that fails to attach is skipped (the
// others still attach); the result is the first such error, else success.
boost::asio::awaitable<Result<void>> sync_llm_registry_api(LlmRegistry& registry, const ClientConfig& config);
// The same, with every entry's attach error in configuration order.
boost::asio::awaitable<std::vector<std::string>> sync_llm_registry_servers(LlmRegistry& registry,
                                                                           const ClientConfig& config);

// What a rebuild does with a server whose listing, sent by another rebuild
// since the server's latest return, is still on its way: list it again (the
// routes that must see a change they just made), or leave it to that listing
// (the rebuilds beside the loops and at start-up, so that a hung server has
// one listing at a time among them).
enum class RunningListings { list_again, left_alone };

// Lists the registered servers, all at once, and returns the catalogue once
// every listing it sent has ended. Each server's listing goes into the
// catalogue as soon as it comes in, and the registry publishes it when that
// changed its models: the catalogue merges (in `order`) every server's last
// listing that answered, while its health check passes, so a slow or hung
// server holds back neither the models of the others nor, while its new
// listing is on its way, its own. The GPU vendor tools run once per rebuild,
// before the first listing, whatever the number of servers. Never fails; a
// listing that finds no answer marks the server not connected, its models left
// out (unless the server answered anything since the listing was sent: then it
// decides nothing), and is reported when it is news: "⚠️ Skipping LLM server {} during
// catalog rebuild: {}" when the server had answered its last listing (or
// failed it otherwise), or, once, "⚠️ LLM server {} answers but lists no
// models: {}" when its health check passes.
boost::asio::awaitable<LocalCatalog> rebuild_model_catalog(
    LlmRegistry& registry, GpuProbeMode mode, RunningListings running = RunningListings::list_again);

// Whether two catalogues list the same models from the same servers, with the
// same states and collisions (the GPU record, which changes with every
// reading, is not compared).
bool same_models(const LocalCatalog& a, const LocalCatalog& b);

// Starts a rebuild beside the caller, as a stoppable task on `executor`: a
// server whose listing is still on its way is left to it. The caller may stop
// the task (a listing stopped on its way leaves its server as it was, to be
// listed by the next rebuild); nothing else waits for it.
platform::tasks::TaskHandle start_catalog_listing(const boost::asio::any_io_executor& executor,
                                                  SharedLlmRegistry registry, GpuProbeMode mode);

// Merges the last answered listing of every server whose health check passes
// (or has not run yet), in `order`, and installs the result with its index.
// Runs under the caller's write lock; the catalogue's version moves on when its
// models changed. The caller publishes (LlmRegistry::publish_installed) after
// its write.
void install_catalog(LlmRegistryState& state);

// The same after a server's health or registration changed: before the first
// answer there is no catalogue to change, and none is made, unless no server
// is left (whose catalogue is empty).
void reinstall_catalog(LlmRegistryState& state);

LocalCatalog merge_server_models(std::vector<ServerListing> listings);

// The start-up sync: the registry follows the configuration, each attach
// failure reported as "⚠️ Failed to sync LLM registry: {}". The start-up then
// rebuilds the catalogue in a task of its own, beside the open port.
boost::asio::awaitable<void> register_llm_servers(LlmRegistry& registry, const ClientConfig& config);

}  // namespace zurera
