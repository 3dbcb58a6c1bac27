#include "llm_registry/llm_registry_sync.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <unordered_set>
#include <utility>

#include "llm_backend/cell_info.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"
#include "platform/http/url.hpp"
#include "platform/json/json_value.hpp"
#include "platform/runtime/side_by_side.hpp"
#include "platform/tasks/spawn_stoppable.hpp"

namespace zurera {

using nlohmann::json;
namespace console = platform::core::console;

Result<void> validate_custom_models(const LlmServerEntry& entry) {
  if (llm_kind_class(entry.kind) != LlmBackendKind::Custom) return {};
  if (entry.models.empty()) return fail("custom endpoint requires at least one model");
  for (const CustomModelEntry& model : entry.models) {
    if (platform::core::trim_unicode(model.id).empty())
      return fail("each custom model must have a non-empty id");
  }
  if (entry.apiType && !entry.apiType->empty() && *entry.apiType != "chat-completions") {
    return fail("unsupported apiType '" + *entry.apiType + "': only chat-completions is supported");
  }
  return {};
}

boost::asio::awaitable<Result<AttachResult>> attach_server_entry(const LlmRegistry& registry,
                                                                 const LlmServerEntry& entry) {
  if (auto valid = validate_custom_models(entry); !valid) co_return fail(valid.error());
  std::optional<std::string> api_key;
  if (const auto& lookup = registry.services().api_key) {
    auto key = co_await lookup(entry.id);
    if (!key) co_return fail(key.error());
    api_key = std::move(*key);
  }
  platform::http::Client client = registry.services().llm_client->get();
  std::optional<std::string> engine;
  if (is_devavizid_urod_kind(entry.kind)) engine = co_await probe_devavizid_urod_engine(entry.url, client);
  auto backend = llm_backend_for_engine(entry, engine, std::move(api_key), std::move(client));
  // A backend built again for the same server keeps the clock of its answers.
  auto answers = registry.read([&](const LlmRegistryState& s) -> std::shared_ptr<AnswerClock> {
    const auto it = s.servers.find(entry.id);
    if (it == s.servers.end() || !it->second.backend || !same_server(it->second.entry, entry)) return nullptr;
    return it->second.backend->answers;
  });
  if (answers) backend.answers = std::move(answers);
  co_return AttachResult{std::make_shared<const LlmBackend>(std::move(backend)), std::move(engine)};
}

namespace {

struct PendingAttach {
  LlmServerEntry entry;
  Result<AttachResult> result;
};

}  // namespace

boost::asio::awaitable<std::vector<std::string>> sync_llm_registry_servers(LlmRegistry& registry,
                                                                           const ClientConfig& config) {
  // Attach outside the lock: store reads and probes may take long.
  std::unordered_set<std::string> attached_ids;
  std::vector<PendingAttach> pending;
  for (const LlmServerEntry& entry : config.llm_servers) {
    if (!entry.attached) continue;
    attached_ids.insert(entry.id);
    auto result = co_await attach_server_entry(registry, entry);
    pending.push_back(PendingAttach{entry, std::move(result)});
  }
  std::vector<std::string> errors;
  registry.write([&](LlmRegistryState& state) {
    std::erase_if(state.servers, [&](const auto& item) { return !attached_ids.contains(item.first); });
    for (PendingAttach& p : pending) {
      const auto existing = state.servers.find(p.entry.id);
      if (!p.result) {
        errors.push_back(p.result.error());
        // The stored entry follows the configuration even when its backend could not be rebuilt.
        if (existing != state.servers.end()) existing->second.entry = p.entry;
        continue;
      }
      if (existing != state.servers.end()) {
        AttachedServer& server = existing->second;
        if (!same_server(server.entry, p.entry)) {
          // Another server under the same id: nothing is known of it yet,
          // and a listing of the one before decides nothing for it.
          server.reach = ServerReach::waiting;
          server.failure.clear();
          server.listing.reset();
          server.healthy.reset();
          server.told_lists_nothing = false;
          start_listing_afresh(server);
        }
        existing->second.entry = p.entry;
        existing->second.backend = std::move(p.result->backend);
        existing->second.engine = std::move(p.result->engine);
      } else {
        const std::string id = p.entry.id;
        state.servers.emplace(id, registered_server(std::move(p.entry), std::move(p.result->engine),
                                                    std::move(p.result->backend)));
      }
    }
    // A server gone or replaced takes its models with it at once.
    reinstall_catalog(state);
  });
  registry.publish_installed();
  co_return errors;
}

boost::asio::awaitable<Result<void>> sync_llm_registry_api(LlmRegistry& registry,
                                                           const ClientConfig& config) {
  const auto errors = co_await sync_llm_registry_servers(registry, config);
  if (!errors.empty()) co_return fail(errors.front());
  co_return Result<void>{};
}

void install_catalog(LlmRegistryState& state) {
  std::vector<ServerListing> listings;
  for (const AttachedServer* server : servers_by_order(state)) {
    if (lends(*server)) listings.push_back(ServerListing{server->entry, *server->listing});
  }
  LocalCatalog catalog = merge_server_models(std::move(listings));
  if (!state.catalog || !same_models(*state.catalog, catalog)) ++state.catalog_version;
  std::unordered_map<std::string, std::string> index;
  model_source_pairs(catalog.entries, index);
  state.model_index = std::move(index);
  state.catalog = std::move(catalog);
}

void reinstall_catalog(LlmRegistryState& state) {
  if (state.catalog || state.servers.empty()) install_catalog(state);
}

namespace {

// g++ 12 reports a mismatched new/delete on these coroutines' frames (a known
// false positive of its coroutine lowering).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The console line of a listing that found no answer, when it is news: a
// server whose health check passes is said once to answer but list no
// models; any other is named when it had answered (or failed otherwise) last.
std::optional<std::string> listing_failure_line(AttachedServer& server, const std::string& id,
                                                const std::string& failure) {
  if (server.healthy.value_or(false)) {
    if (server.told_lists_nothing) return std::nullopt;
    server.told_lists_nothing = true;
    return "⚠️ LLM server " + id + " answers but lists no models: " + failure;
  }
  if (server.reach == ServerReach::failing && server.failure == failure) return std::nullopt;
  return "⚠️ Skipping LLM server " + id + " during catalog rebuild: " + failure;
}

using Clock = AnswerClock::Clock;

// The models the server lends: those of its last listing that are loaded,
// while its models are in the catalogue.
std::vector<std::string> lent_models(const AttachedServer& server) {
  std::vector<std::string> names;
  if (!lends(server)) return names;
  for (const json& entry : server.listing->entries) {
    const json* status = json_member(entry, "_status");
    const json* loaded = status != nullptr ? json_member(*status, "loaded") : nullptr;
    const std::string* name = json_text_member(entry, "name");
    if (name && loaded && loaded->is_boolean() && loaded->get<bool>()) names.push_back(*name);
  }
  return names;
}

// A listing whose loaded models did not come says nothing of what is loaded:
// the models the server listed before keep their load states.
void keep_load_states(ModelListing& listing, const std::optional<ModelListing>& before) {
  if (!listing.load_states_unknown || !before) return;
  for (json& entry : listing.entries) {
    const std::string* name = json_text_member(entry, "name");
    if (!name) continue;
    for (const json& earlier : before->entries) {
      const std::string* earlier_name = json_text_member(earlier, "name");
      const json* status = json_member(earlier, "_status");
      if (earlier_name && *earlier_name == *name && status) entry["_status"] = *status;
    }
  }
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// What a decided listing changed in what the server lends, for the console:
// the models it took out (standard error), and those it brought back after
// that (standard output).
struct LendingLines {
  std::optional<std::string> withdrawn;
  std::optional<std::string> returned;
};

LendingLines lending_lines(AttachedServer& server, const std::string& id,
                           const std::vector<std::string>& before, const ModelListing* answered,
                           Clock::duration waited) {
  const std::vector<std::string> after = lent_models(server);
  const auto lacks = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) == names.end();
  };
  std::vector<std::string> out, back;
  for (const std::string& name : before) {
    if (lacks(after, name)) out.push_back(name);
  }
  for (const std::string& name : after) {
    if (!lacks(server.withdrawn_by_listing, name)) back.push_back(name);
  }
  std::erase_if(server.withdrawn_by_listing, [&](const std::string& name) { return !lacks(back, name); });
  LendingLines lines;
  // A listing that got no answer is said by its own line (listing_failure_line).
  if (!out.empty() && answered) {
    const std::string why = answered->trouble ? *answered->trouble : "it lists them no more, or not loaded";
    lines.withdrawn = "⚠️ LLM server " + id + " lends " + joined(out) + " no more: its model listing, " +
                      platform::core::seconds_text(waited) + " after it was sent: " + why;
  }
  for (const std::string& name : out) {
    if (lacks(server.withdrawn_by_listing, name)) server.withdrawn_by_listing.push_back(name);
  }
  if (!back.empty()) {
    lines.returned = "✅ LLM server " + id + " lends " + joined(back) +
                     " again: its model listing answered in " + platform::core::seconds_text(waited);
  }
  return lines;
}

// Lists one server and puts what it answered into the catalogue at once. The
// server was counted as being listed when the listing was claimed, in its
// `listing_epoch` then (`since`); the count goes down again however the
// listing ends. A listing sent in an earlier epoch decides nothing, and so
// does one that got no reply while the server answered since it was sent (a
// chat, a health check, another listing): sent during a short stall, it
// gives up long after the server came back.
boost::asio::awaitable<void> list_into_catalog(LlmRegistry& registry, std::string id, std::uint64_t since,
                                               const HostGpuFindings* gpu) {
  struct Copy {
    SharedBackend backend;
    ShowInfoCache cache;
  };
  const auto release = [&](LlmRegistryState& s) -> AttachedServer* {
    const auto it = s.servers.find(id);
    if (it == s.servers.end()) return nullptr;
    AttachedServer& server = it->second;
    if (server.listing_epoch != since) return nullptr;
    server.listings_on_way = std::max(0, server.listings_on_way - 1);
    return &server;
  };
  auto copy = registry.read([&](const LlmRegistryState& s) -> std::optional<Copy> {
    const auto it = s.servers.find(id);
    if (it == s.servers.end()) return std::nullopt;
    return Copy{it->second.backend, it->second.show_cache};
  });
  if (!copy || !copy->backend) {
    registry.write(release);
    co_return;
  }
  const auto sent = Clock::now();
  std::optional<Result<ModelListing>> listing;
  try {
    listing = co_await list_backend_models(*copy->backend, copy->cache, gpu);
  } catch (...) {
    registry.write(release);
    throw;
  }
  // A listing its owner stopped on the way (a lobby session that ended) says
  // nothing of the server, which stays as it was; the next rebuild lists it.
  const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
  if (cancelled != boost::asio::cancellation_type::none) {
    registry.write(release);
    co_return;
  }
  std::optional<std::string> failure;
  bool stale = false;
  if (!*listing) {
    failure = listing->error();
  } else if ((*listing)->no_answer) {
    failure = *(*listing)->no_answer;
    stale = copy->backend->answers->answered_since(sent);
  }
  const auto waited = Clock::now() - sent;
  std::optional<std::string> line;
  LendingLines lending;
  const bool decided = registry.write([&](LlmRegistryState& s) {
    AttachedServer* server = release(s);
    if (!server || stale) return false;
    const std::vector<std::string> lent_before = lent_models(*server);
    server->connected = !failure;
    if (failure) {
      line = listing_failure_line(*server, id, *failure);
      server->reach = ServerReach::failing;
      server->failure = *failure;
    } else {
      server->reach = ServerReach::answering;
      server->failure.clear();
      server->told_lists_nothing = false;
      server->show_cache = std::move(copy->cache);
      keep_load_states(**listing, server->listing);
      server->listing = std::move(**listing);
    }
    lending = lending_lines(*server, id, lent_before, failure ? nullptr : &*server->listing, waited);
    install_catalog(s);
    return true;
  });
  if (line) console::err(*line);
  if (lending.withdrawn) console::err(*lending.withdrawn);
  if (lending.returned) console::out(*lending.returned);
  if (decided) registry.publish_installed();
}

struct ClaimedListing {
  std::string id;
  std::uint64_t since = 0;
};

// Counts the servers to list as being listed, under one write lock, so that
// two rebuilds beside the loops never both start a listing of one server: the
// second leaves it to the answer of the first, which goes into the catalogue
// for both. A listing sent before the server's latest return leaves nothing:
// the server is listed afresh.
std::vector<ClaimedListing> claim_listings(LlmRegistry& registry, RunningListings running) {
  return registry.write([&](LlmRegistryState& s) {
    std::vector<ClaimedListing> claimed;
    for (auto& [id, server] : s.servers) {
      if (running == RunningListings::left_alone && server.listings_on_way > 0) continue;
      ++server.listings_on_way;
      claimed.push_back(ClaimedListing{id, server.listing_epoch});
    }
    return claimed;
  });
}

}  // namespace

boost::asio::awaitable<LocalCatalog> rebuild_model_catalog(LlmRegistry& registry, GpuProbeMode mode,
                                                           RunningListings running) {
  const std::vector<ClaimedListing> claimed = claim_listings(registry, running);

  // The vendor tools run once for the whole rebuild; every listing takes their answer.
  std::optional<HostGpuFindings> gpu;
  if (const GpuToolsProbe& tools = registry.services().gpu_tools; tools && !claimed.empty()) {
    std::optional<GpuHostStatus> from_tools;
    if (mode != GpuProbeMode::Off) from_tools = co_await tools();
    gpu.emplace();
    gpu->mode = mode;
    gpu->from_tools = std::move(from_tools);
  }

  if (!claimed.empty()) {
    const HostGpuFindings* gpu_findings = gpu ? &*gpu : nullptr;
    std::vector<boost::asio::awaitable<void>> listings;
    for (const ClaimedListing& claim : claimed)
      listings.push_back(list_into_catalog(registry, claim.id, claim.since, gpu_findings));
    co_await platform::runtime::run_side_by_side(std::move(listings));
  }
  co_return registry.catalog_snapshot().value_or(LocalCatalog());
}

namespace {

boost::asio::awaitable<void> list_beside(SharedLlmRegistry registry, GpuProbeMode mode) {
  (void)co_await rebuild_model_catalog(*registry, mode, RunningListings::left_alone);
}

}  // namespace

#pragma GCC diagnostic pop

platform::tasks::TaskHandle start_catalog_listing(const boost::asio::any_io_executor& executor,
                                                  SharedLlmRegistry registry, GpuProbeMode mode) {
  return platform::tasks::spawn_stoppable(executor, "LLM catalogue listing",
                                          list_beside(std::move(registry), mode));
}

bool same_models(const LocalCatalog& a, const LocalCatalog& b) {
  return a.entries == b.entries && a.collisions == b.collisions;
}

LocalCatalog merge_server_models(std::vector<ServerListing> listings) {
  LocalCatalog catalog;
  std::unordered_set<std::string> seen;
  bool gpu_taken = false;
  for (ServerListing& server : listings) {
    if (!gpu_taken && server.listing.gpu_status) {
      catalog.gpu_status = std::move(server.listing.gpu_status);
      gpu_taken = true;
    }
    const LlmServerEntry& e = server.entry;
    // The catalogue is shown (local clients, the page) and advertised: never
    // the credentials a server's URL may carry. Requests take the stored URL.
    const std::string shown_url = platform::http::redact_url_userinfo(e.url);
    for (json& element : server.listing.entries) {
      if (!element.is_object()) continue;
      const auto name_it = element.find("name");
      if (name_it == element.end() || !name_it->is_string()) continue;
      std::string name = name_it->get<std::string>();
      if (!seen.insert(name).second) {
        catalog.collisions.push_back(
            ModelCollision{std::move(name), e.label ? *e.label : e.kind + " @ " + shown_url});
        continue;
      }
      element["_source_server"] = e.id;
      element["_source_kind"] = e.kind;
      element["_source_url"] = shown_url;
      catalog.model_names.push_back(std::move(name));
      catalog.entries.push_back(std::move(element));
    }
  }
  return catalog;
}

boost::asio::awaitable<void> register_llm_servers(LlmRegistry& registry, const ClientConfig& config) {
  // The servers that did attach are registered; go on with them.
  for (const std::string& error : co_await sync_llm_registry_servers(registry, config)) {
    console::err("⚠️ Failed to sync LLM registry: " + error);
  }
}

}  // namespace zurera
