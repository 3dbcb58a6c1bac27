#pragma once
// GET /health: the local server is up, with a short summary of its LLM side.
// Always 200 (a query with "check" twice is refused with 400 before).
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "api/api_context.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace zurera {

// The compact JSON body, keys in their fixed order.
std::string health_view(const ClientApiContext& state, const platform::http::QueryParams& query);

boost::asio::awaitable<platform::http::Response> handle_health(std::shared_ptr<ClientApiContext> state,
                                                               platform::http::Request& request);

}  // namespace zurera
