#pragma once
// POST /api/delete (and DELETE /api/delete, as Ollama clients send it): removes
// a model ("model", else "name") from the attached Ollama server that holds it.
// A model held by another kind of server is refused with 501; a request that
// names no model is refused with 400, since no server holds "no model".
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "llm_proxy/proxy_context.hpp"
#include "platform/http/response.hpp"

namespace zurera {

inline constexpr std::string_view kDeleteNeedsNameText = "No model named: give \"model\" or \"name\"";

boost::asio::awaitable<platform::http::Response> handle_ollama_delete(std::shared_ptr<ProxyContext> state,
                                                                      std::string body);

}  // namespace zurera
