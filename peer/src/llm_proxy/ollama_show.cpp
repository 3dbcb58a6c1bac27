/*
 * Finds the details of one model by trying its sources in a fixed order. The peer state comes
 * first, and gives an answer only for a name that the network catalogue has and the published
 * local catalogue lacks. After that the registry decides between forwarding to an Ollama server
 * and answering from the published entry. Peer state is read only inside `with`, and entries are
 * copied out of it before a response is built.
 */
#include "llm_proxy/ollama_show.hpp"

#include <algorithm>

#include "llm_proxy/server_choice.hpp"
#include "network/catalog_views.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

// "name" when the key is there (its text, else ""), otherwise "model".
std::string show_name(const std::string& body) {
  const Json parsed = parse_json_value(body).value_or(Json());
  const char* key = json_member(parsed, "name") != nullptr ? "name" : "model";
  return body_text_member(parsed, key).value_or("");
}

// An entry without a text "name" matches nothing, not even the empty string that show_name gives
// for a request without a name.
bool names(const Json& entry, const std::string& name) {
  const std::string* text = json_text_member(entry, "name");
  return text != nullptr && *text == name;
}

http::Response json_answer(const Json& value) {
  return http::Response::text(200, compact_json(value), http::kApplicationJson);
}

// The published catalogue entry of a model whose server has no /api/show.
http::Response catalogue_entry(const ProxyContext& state, const std::string& name) {
  // Returns a copy of the entry, so nothing points into the peer state once `with` has returned.
  // No published catalogue and no matching entry both end in the 404 below.
  std::optional<Json> entry = state.peer_state->with([&](const PeerStateRecord& peer) -> std::optional<Json> {
    if (!peer.local_catalog) return std::nullopt;
    const auto& entries = peer.local_catalog->entries;
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const Json& e) { return names(e, name); });
    if (found == entries.end()) return std::nullopt;
    return *found;
  });
  if (!entry) return error_response({404, "Model " + name + " not found"});
  return json_answer(*entry);
}

}  // namespace

asio::awaitable<http::Response> handle_ollama_show(std::shared_ptr<ProxyContext> state, std::string body) {
  const std::string name = show_name(body);
  // A name both local and in the network is local.
  std::optional<Json> remote =
      state->peer_state->with([&](const PeerStateRecord& peer) -> std::optional<Json> {
        // While no local catalogue is published, no name counts as local and the network is
        // searched directly.
        if (peer.local_catalog) {
          const auto& local = peer.local_catalog->model_names;
          if (std::find(local.begin(), local.end(), name) != local.end()) return std::nullopt;
        }
        const auto& network = peer.network_catalog;
        const auto found =
            std::find_if(network.begin(), network.end(), [&](const Json& e) { return names(e, name); });
        if (found == network.end()) return std::nullopt;
        return *found;
      });
  if (remote) {
    Json answer = network_model_show(*remote);
    if (Json* details = json_member(answer, "details"); details != nullptr && details->is_object()) {
      (*details)["format"] = "remote";
    }
    co_return json_answer(answer);
  }

  // Refers to an object reached through `state`, so it must not be used after `state` is moved;
  // the branch that moves it returns at once.
  const LlmRegistry& registry = *state->llm_registry;
  // Only the server that holds the model is asked about it.
  if (const SharedBackend holder = registry.find_backend_for_model(name); holder && !holder->is_ollama()) {
    co_return catalogue_entry(*state, name);
  }
  // Also reached by a name that no attached server holds.
  if (registry.default_ollama_backend()) {
    co_return co_await forward_to_ollama_backend(std::move(state), std::move(body), "/api/show", name);
  }
  // Past this check, servers are attached but none is an Ollama server, so the published entry or
  // a 404 is all that can be given.
  if (!registry.default_backend()) co_return error_response({503, std::string(kNoServersAttachedText)});
  co_return catalogue_entry(*state, name);
}

}  // namespace zurera
