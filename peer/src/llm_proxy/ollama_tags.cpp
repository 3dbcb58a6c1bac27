/*
 * Builds the model list from catalogues already in memory. With no server attached, the list is
 * the visible part of the network catalogue. Otherwise it starts from the registry's snapshot,
 * overwrites entries with their published versions, appends network models, and removes hidden
 * names last, so that the removal covers local and network entries alike.
 */
#include "llm_proxy/ollama_tags.hpp"

#include <set>
#include <unordered_map>

#include "llm_proxy/proxy_error.hpp"
#include "llm_proxy/remote_network.hpp"
#include "llm_registry/server_naming.hpp"
#include "network/catalog_views.hpp"

namespace zurera {

namespace http = platform::http;

namespace {

using NameSet = std::set<std::string, std::less<>>;

http::Response tags_reply(std::vector<Json> models) {
  const Json reply = {{"models", std::move(models)}};
  return http::Response::text(200, compact_json(reply), http::kApplicationJson);
}

}  // namespace

boost::asio::awaitable<http::Response> list_ollama_tags(std::shared_ptr<ProxyContext> state) {
  if (!state->setup_complete->load()) co_return error_response({503, std::string(kSetupNotCompleteText)});
  // Copied into a set of its own, so the filters below run without holding on to the
  // configuration.
  const NameSet hidden = state->config->read([](const ClientConfig& config) {
    return NameSet(config.hidden_models.begin(), config.hidden_models.end());
  });
  std::vector<Json> models;
  if (!state->llm_registry->default_backend()) {
    state->peer_state->with([&](const PeerStateRecord& peer) {
      for (const Json& entry : peer.network_catalog) {
        // Hidden names are filtered here because this branch returns before the removal at the
        // end.
        if (visible_network_entry(hidden, entry)) models.push_back(network_model_tags_entry(entry));
      }
    });
    co_return tags_reply(std::move(models));
  }

  auto snapshot = state->llm_registry->catalog_snapshot();
  // With servers attached but no snapshot to show, the answer is an error, not a list of network
  // models alone.
  if (!snapshot) co_return error_response(no_catalog_error(unready_servers_text(*state->llm_registry)));
  models = std::move(snapshot->entries);
  state->peer_state->with([&](const PeerStateRecord& peer) {
    const auto& published = peer.local_catalog;
    NameSet published_names;
    if (published) {
      published_names.insert(published->model_names.begin(), published->model_names.end());
      // The published entries are the newest: they replace the registry's of the same name.
      std::unordered_map<std::string_view, const Json*> by_name;
      // The keys are views into the published entries and the values point at them, so the map is
      // used only inside this `with` call. If a name occurs twice, the later entry wins.
      for (const Json& entry : published->entries) {
        if (const std::string* name = json_text_member(entry, "name")) by_name[*name] = &entry;
      }
      // Entries are replaced in place and none are added: registry models a, b with published b, c
      // give a and the published b, in that order.
      for (Json& entry : models) {
        const std::string* name = json_text_member(entry, "name");
        if (name == nullptr) continue;
        const auto found = by_name.find(*name);
        // `name` points into `entry`, so it must not be used after this assignment.
        if (found != by_name.end()) entry = *found->second;
      }
    }
    for (const Json& entry : peer.network_catalog) {
      if (keep_unlisted_network_entry(published_names, entry))
        models.push_back(network_model_tags_entry(entry));
    }
  });
  // An entry without a text "name" cannot match a hidden name and stays in the list.
  std::erase_if(models, [&](const Json& entry) {
    const std::string* name = json_text_member(entry, "name");
    return name != nullptr && hidden.contains(*name);
  });
  co_return tags_reply(std::move(models));
}

}  // namespace zurera
