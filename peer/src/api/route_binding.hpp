#pragma once
// A client API handler bound to the shared context it serves.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/api_context.hpp"
#include "platform/http/router.hpp"

namespace zurera {

using ApiHandler = boost::asio::awaitable<platform::http::Response> (*)(std::shared_ptr<ClientApiContext>,
                                                                        platform::http::Request&);

inline platform::http::Handler bind_api(const std::shared_ptr<ClientApiContext>& context,
                                        ApiHandler handler) {
  return [context, handler](platform::http::Request& request) { return handler(context, request); };
}

}  // namespace zurera
