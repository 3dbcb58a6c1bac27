#pragma once
// Removes a model from an Ollama server: DELETE /api/delete {"model": name},
// and once more as POST {"model": name, "name": name} when the server answers
// 405 (older servers). The bearer key goes along when the backend has one.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "llm_backend/backend.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace zurera {

// The server's last reply, whatever its status, or the transport error.
boost::asio::awaitable<platform::http::NetResult<platform::http::ClientResponse>> delete_backend_model(
    const LlmBackend& backend, std::string model);

}  // namespace zurera
