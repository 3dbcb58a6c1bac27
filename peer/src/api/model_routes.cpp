/*
 * Serves the model routes: actions on a local model, the hidden-models list and the model list for
 * chat. The three action handlers share act_on_model, which turns the outcome of
 * manage_backend_model into a reply. The two visibility handlers each build a small change
 * function, and change_hidden_models runs it inside a configuration commit and answers with the
 * committed list. The chat list is read-only: it copies the peer state, joins it with the server
 * views and replaces network ids by display names.
 */
#include "api/model_routes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "api/body_reading.hpp"
#include "api/client_views.hpp"
#include "api/config_commit.hpp"
#include "api/dashboard.hpp"
#include "api/model_actions.hpp"
#include "api/model_bodies.hpp"
#include "api/route_binding.hpp"
#include "llm_registry/llm_server_views.hpp"
#include "network/chat_models.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::core::trim_unicode;

// The trimmed name is compared exactly, case included. With hidden = [a, b, a], showing " a "
// leaves [b], while hiding "b" changes nothing because it is already listed.
void apply_model_visibility(std::vector<std::string>& hidden, std::string_view name, bool hide) {
  const std::string trimmed(trim_unicode(name));
  if (trimmed.empty()) return;
  if (!hide) {
    std::erase(hidden, trimmed);
  } else if (std::ranges::find(hidden, trimmed) == hidden.end()) {
    hidden.push_back(trimmed);
  }
}

// The set removes duplicates and sorts, so a model found both locally and on the network appears
// once. Entries without a usable name are skipped: find gives end() even for JSON that is not an
// object, and the type is checked before the text is read.
std::vector<std::string> collect_known_model_names(PeerState& peer) {
  std::set<std::string> names;
  const auto take = [&](const std::vector<nlohmann::json>& entries) {
    for (const auto& entry : entries) {
      const auto it = entry.find("name");
      if (it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        names.insert(it->get<std::string>());
      }
    }
  };
  peer.with([&](PeerStateRecord& locked) {
    if (locked.local_catalog) take(locked.local_catalog->entries);
    take(locked.network_catalog);
  });
  return {names.begin(), names.end()};
}

namespace {

using Context = std::shared_ptr<ClientApiContext>;

// The presence of a message, not the status number, decides between an empty reply and a text one.
// The context may be taken by reference because the calling handlers keep their own copy in the
// coroutine frame while they await this one.
asio::awaitable<http::Response> act_on_model(const Context& context, http::Request& request,
                                             ModelAction action) {
  const ModelActionOutcome outcome =
      co_await manage_backend_model(*context, std::string(request.param("name")), action);
  if (!outcome.message) co_return http::Response::empty(outcome.status);
  co_return plain_error_response(outcome.status, *outcome.message);
}

asio::awaitable<http::Response> load_model(Context context, http::Request& request) {
  co_return co_await act_on_model(context, request, ModelAction::load);
}
asio::awaitable<http::Response> unload_model(Context context, http::Request& request) {
  co_return co_await act_on_model(context, request, ModelAction::unload);
}
asio::awaitable<http::Response> delete_model(Context context, http::Request& request) {
  co_return co_await act_on_model(context, request, ModelAction::remove);
}

// Saves the changed list and answers {"hidden_models": [...]} as saved.
template <typename F>
asio::awaitable<http::Response> change_hidden_models(const Context& context, F change) {
  // The change edits the list of the config that the commit passes in, not an earlier snapshot, so
  // it builds on the hidden models found there.
  const auto apply = [change = std::move(change)](ClientConfig& config) {
    change(config.hidden_models);
    return true;
  };
  auto committed = co_await commit_config(*context, apply);
  if (!committed) co_return plain_error_response(500, committed.error());
  // Answers from the committed config, so the client sees the resulting list and not an echo of
  // its request.
  co_return json_reply(nlohmann::json{{"hidden_models", (*committed)->hidden_models}}.dump());
}

asio::awaitable<http::Response> set_visibility(Context context, http::Request& request) {
  auto body = read_json_body<ModelVisibilityBody>(request);
  if (!body) co_return body.error().response();
  const std::string name(trim_unicode(body->name));
  // Needed here because apply_model_visibility ignores an empty name silently, and the client
  // would get a success reply for a request that did nothing.
  if (name.empty()) co_return plain_error_response(400, "name is required");
  const bool hide = !body->visible;
  // A named change: g++ 12 destroys a temporary lambda of a co_await expression twice.
  const auto change = [name, hide](std::vector<std::string>& hidden) {
    apply_model_visibility(hidden, name, hide);
  };
  co_return co_await change_hidden_models(context, change);
}

asio::awaitable<http::Response> set_visibility_bulk(Context context, http::Request& request) {
  auto body = read_json_body<ModelVisibilityBulkBody>(request);
  if (!body) co_return body.error().response();
  // The known names are taken before the configuration is changed.
  std::vector<std::string> known = collect_known_model_names(*context->peer_state);
  // The list is replaced, not merged. Showing empties it; hiding sets it to the names known now.
  // With hidden = [old] and known = [a, b], hiding gives [a, b], so "old" drops off, and a model
  // that appears later is not hidden by this call.
  if (body->visible) known.clear();
  const auto change = [known](std::vector<std::string>& hidden) { hidden = known; };
  co_return co_await change_hidden_models(context, change);
}

// A cluster or swarm id shown as its display name, when the record has one.
template <typename Views, typename Id>
void name_network(ChatModelEntry& entry, const Views& views, Id id_of) {
  // source_label must still hold the raw id on entry. The first view with that id ends the search
  // even when it has no name, in which case the id stays as the label. Returning at once also
  // keeps a freshly set name from being compared with the ids of later views.
  for (const auto& view : views) {
    if (id_of(view) != entry.source_label) continue;
    if (view.name && !view.name->empty()) entry.source_label = *view.name;
    return;
  }
}

asio::awaitable<http::Response> list_chat_models(Context context, http::Request&) {
  const ClientConfig config = context->config->snapshot();
  struct Inputs {
    std::vector<nlohmann::json> local;
    NetworkCatalog network;
    std::vector<ClusterStatusView> clusters;
    std::vector<SwarmStatusView> swarms;
  };
  // Catalogues and views are copied out in a single with() call, so they belong to the same moment
  // and the record is not held across the co_await below.
  const Inputs inputs = context->peer_state->with([](PeerStateRecord& peer) {
    return Inputs{peer.local_catalog ? peer.local_catalog->entries : std::vector<nlohmann::json>{},
                  peer.network_catalog, peer.cluster_views, peer.swarm_views};
  });
  std::vector<ChatServerRecord> servers;
  const std::vector<LlmServerView> views = co_await llm_server_views(*context->llm_registry, config);
  for (const LlmServerView& view : views) {
    servers.push_back(ChatServerRecord{view.id, view.kind, view.label});
  }
  auto list = build_chat_model_list(inputs.local, inputs.network, servers);
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (ChatModelEntry& entry : list) {
    if (entry.source_kind == "swarm") {
      name_network(entry, inputs.swarms,
                   [](const SwarmStatusView& v) -> const std::string& { return v.swarm_id; });
    } else if (entry.source_kind == "cluster") {
      name_network(entry, inputs.clusters,
                   [](const ClusterStatusView& v) -> const std::string& { return v.cluster_id; });
    }
    // The ordered JSON type keeps the keys in the order written here. loaded becomes null when the
    // entry does not say, which keeps "unknown" apart from false.
    models.push_back(
        {{"name", entry.name},
         {"location", entry.location},
         {"source_kind", entry.source_kind},
         {"source_label", entry.source_label},
         {"loaded", entry.loaded ? nlohmann::ordered_json(*entry.loaded) : nlohmann::ordered_json()}});
  }
  co_return json_reply(nlohmann::ordered_json{{"models", models}}.dump());
}

}  // namespace

// The {name} segment must match the "name" parameter that act_on_model reads.
void add_model_routes(http::Router& router, const std::shared_ptr<ClientApiContext>& context) {
  router.post("/api/client/models/{name}/load", bind_api(context, load_model));
  router.post("/api/client/models/{name}/unload", bind_api(context, unload_model));
  router.del("/api/client/models/{name}", bind_api(context, delete_model));
  router.patch("/api/client/models/visibility", bind_api(context, set_visibility));
  router.post("/api/client/models/visibility/bulk", bind_api(context, set_visibility_bulk));
  router.get("/api/client/chat/models", bind_api(context, list_chat_models));
}

}  // namespace zurera
