/*
 * Builds the user-facing texts that name attached LLM servers and say which are unready. Both list
 * functions walk the servers inside the registry's read callback and return a finished string, so
 * no server pointer outlives the read.
 */
#include "llm_registry/server_naming.hpp"

#include <algorithm>

#include "platform/http/url.hpp"

namespace zurera {

namespace {

// Without a listing the answer is false, which the caller words as "may be", not as a denial.
bool lists_model(const AttachedServer& server, std::string_view model) {
  if (!server.listing) return false;
  const auto& names = server.listing->model_names;
  return std::find(names.begin(), names.end(), model) != names.end();
}

std::string unready_server_text(const AttachedServer& server, std::string_view model) {
  std::string text = "the attached LLM server " + attached_server_name(server.entry);
  if (server.reach == ServerReach::waiting) {
    text += " has not answered yet";
  } else if (server.reach == ServerReach::failing && !server.failure.empty()) {
    // The reason is added only when there is one, which avoids empty brackets.
    text += " is not answering (" + server.failure + ")";
  } else {
    text += " is not answering";
  }
  if (!model.empty()) {
    text +=
        " (" + std::string(model) + (lists_model(server, model) ? " is" : " may be") + " one of its models)";
  }
  return text;
}

}  // namespace

std::string attached_server_name(const LlmServerEntry& entry) {
  // An empty label counts as none, so the kind is used instead.
  const std::string& name = entry.label && !entry.label->empty() ? *entry.label : entry.kind;
  return name + " at " + platform::http::redact_url_userinfo(entry.url);
}

std::string unready_servers_text(const LlmRegistry& registry, std::string_view model) {
  return registry.read([&](const LlmRegistryState& state) {
    std::string text;
    for (const AttachedServer* server : servers_by_order(state)) {
      // A server marked answering but not connected is listed too, and gets the plain "is not
      // answering" text.
      const bool unready = server->reach != ServerReach::answering || !server->connected;
      if (!unready) continue;
      if (!text.empty()) text += "; ";
      text += unready_server_text(*server, model);
    }
    return text;
  });
}

std::string attached_servers_text(const LlmRegistry& registry) {
  return registry.read([](const LlmRegistryState& state) {
    std::string text;
    for (const AttachedServer* server : servers_by_order(state)) {
      if (!text.empty()) text += ", ";
      text += attached_server_name(server->entry);
    }
    return text;
  });
}

}  // namespace zurera
