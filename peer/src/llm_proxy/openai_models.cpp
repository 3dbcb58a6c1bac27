/*
 * Builds the model list along one of two paths. With no default backend the network catalogue is
 * the sole source, and hidden names are skipped while it is read. Otherwise the registry's
 * snapshot comes first, then the network entries whose names are not published, then the published
 * loaded states are laid over the collected objects, and hidden models are dropped last. Both
 * paths gather into one vector, and peer state is touched only inside its `with` callback, which
 * copies out what is needed.
 */
#include "llm_proxy/openai_models.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "llm_proxy/openai_model.hpp"
#include "llm_proxy/proxy_error.hpp"
#include "llm_proxy/remote_network.hpp"
#include "llm_registry/server_naming.hpp"
#include "network/catalog_views.hpp"

namespace zurera {

namespace http = platform::http;

namespace {

using NameSet = std::set<std::string, std::less<>>;

http::Response model_list(std::vector<Json> data) {
  const Json reply = {{"data", std::move(data)}, {"object", "list"}};
  return http::Response::text(200, compact_json(reply), http::kApplicationJson);
}

}  // namespace

// The entry must have a text "name", because the pointer is dereferenced unchecked. Both calls in
// this file test the entry first with visible_network_entry or keep_unlisted_network_entry, which
// demand that name.
Json network_model_object(const Json& entry) {
  const std::string name = *json_text_member(entry, "name");
  const auto scope = network_scope(entry);
  // Stays "community" when the entry has no scope or one that neither test below matches.
  std::string owner = "community";
  if (scope == "swarm" || scope == "cluster") owner = std::string(*scope);
  if (scope == "both") owner = "network";
  Json object = {{"created", 0}, {"id", name}, {"name", name}, {"object", "model"}, {"owned_by", owner}};
  copy_network_annotations(object, entry);
  return object;
}

// "name" is consulted only when there is no text "id": with "b" hidden, an entry of id "a" and
// name "b" stays. An entry with neither text stays too.
void drop_hidden_by_id(std::vector<Json>& entries, const NameSet& hidden) {
  if (hidden.empty()) return;
  std::erase_if(entries, [&](const Json& entry) {
    const std::string* key = json_text_member(entry, "id");
    if (key == nullptr) key = json_text_member(entry, "name");
    return key != nullptr && hidden.contains(*key);
  });
}

boost::asio::awaitable<http::Response> list_openai_models(std::shared_ptr<ProxyContext> state) {
  if (!state->setup_complete->load()) co_return error_response({503, std::string(kSetupNotCompleteText)});
  // Copied out, so the configuration is not being read while the peer state is locked further
  // down.
  const NameSet hidden = state->config->read([](const ClientConfig& config) {
    return NameSet(config.hidden_models.begin(), config.hidden_models.end());
  });
  std::vector<Json> data;
  if (!state->llm_registry->default_backend()) {
    state->peer_state->with([&](const PeerStateRecord& peer) {
      for (const Json& entry : peer.network_catalog) {
        if (visible_network_entry(hidden, entry)) data.push_back(network_model_object(entry));
      }
    });
    co_return model_list(std::move(data));
  }

  const auto snapshot = state->llm_registry->catalog_snapshot();
  // A backend is attached but there is no snapshot: a 502 that tells which servers are not ready,
  // instead of an empty list.
  if (!snapshot) co_return error_response(no_catalog_error(unready_servers_text(*state->llm_registry)));
  for (const Json& entry : snapshot->entries) {
    if (auto object = openai_model_object(entry)) data.push_back(std::move(*object));
  }
  // Under the peer state's lock only what must be read there: the network
  // models the published catalogue does not list, and the published loaded states.
  std::vector<std::pair<std::string, Json>> published_status;
  state->peer_state->with([&](const PeerStateRecord& peer) {
    const auto& published = peer.local_catalog;
    // Without a published catalogue the set is empty, so each network entry with a text name is
    // added.
    const NameSet published_names =
        published ? NameSet(published->model_names.begin(), published->model_names.end()) : NameSet();
    for (const Json& entry : peer.network_catalog) {
      if (keep_unlisted_network_entry(published_names, entry)) data.push_back(network_model_object(entry));
    }
    if (published) {
      for (const Json& entry : published->entries) {
        const std::string* name = json_text_member(entry, "name");
        const Json* status = json_member(entry, "_status");
        if (name != nullptr && status != nullptr) published_status.emplace_back(*name, *status);
      }
    }
  });
  // The published entries carry the newest loaded state: it goes to the first
  // listed model of each name.
  std::unordered_map<std::string_view, std::size_t> first_by_id;
  // emplace keeps the first index of a repeated id: ids a, b, a give a→0 and b→1. The keys are
  // views of strings inside `data`, so nothing may be erased from it until the status loop is
  // done.
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (const std::string* id = json_text_member(data[i], "id")) first_by_id.emplace(*id, i);
  }
  // When a name was published twice, the later status overwrites the earlier one; a name that is
  // not listed is passed over.
  for (auto& [name, status] : published_status) {
    const auto found = first_by_id.find(name);
    if (found != first_by_id.end()) data[found->second]["_status"] = std::move(status);
  }
  drop_hidden_by_id(data, hidden);
  co_return model_list(std::move(data));
}

}  // namespace zurera
