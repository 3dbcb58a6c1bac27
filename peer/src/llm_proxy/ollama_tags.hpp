#pragma once
// GET /api/tags: the Ollama-style list of the models a local application can
// name: the local catalogue of the attached servers (refreshed from the
// published one), then the network's models the published catalogue does not
// list, without the hidden ones. Contacts no server and no peer.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "llm_proxy/proxy_context.hpp"
#include "platform/http/response.hpp"

namespace zurera {

boost::asio::awaitable<platform::http::Response> list_ollama_tags(std::shared_ptr<ProxyContext> state);

}  // namespace zurera
