#pragma once
// GET /v1/models: the models a local application can name, as an OpenAI model
// list: the local catalogue of the attached servers, then the network's models
// that the local catalogue does not publish, without the hidden ones. Contacts
// no server and no peer.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "llm_proxy/proxy_context.hpp"
#include "platform/http/response.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

boost::asio::awaitable<platform::http::Response> list_openai_models(std::shared_ptr<ProxyContext> state);

// {"id","name","object":"model","created":0,"owned_by"} with the entry's
// network annotations; "owned_by" says how the model is reached: "swarm",
// "cluster", "network" (both) or "community".
Json network_model_object(const Json& entry);

// Removes every entry whose "id" (else "name") text is in the set.
void drop_hidden_by_id(std::vector<Json>& entries, const std::set<std::string, std::less<>>& hidden);

}  // namespace zurera
