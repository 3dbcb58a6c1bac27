#pragma once
// POST /api/show: the details of one model ("name", else "model"). A model of
// the local catalogue is asked of the Ollama server that holds it, or answered
// with its catalogue entry when another kind of server holds it (those have no
// /api/show); a model only the network offers is answered from the network
// catalogue, its "details" marked "format": "remote". Never asks a peer.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "llm_proxy/proxy_context.hpp"
#include "platform/http/response.hpp"

namespace zurera {

boost::asio::awaitable<platform::http::Response> handle_ollama_show(std::shared_ptr<ProxyContext> state,
                                                                    std::string body);

}  // namespace zurera
