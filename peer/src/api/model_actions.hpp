#pragma once
// Loading a local model into its server's memory, unloading it, deleting it.
// A model whose catalogue entry names an inference cell goes through the
// cell's admin API with the stored admin token; any other model goes to the
// Ollama server that holds it, and only to that one: a model that no attached
// server holds, or that a server of another kind holds, is refused.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "api/api_context.hpp"

namespace zurera {

enum class ModelAction { load, unload, remove };

struct ModelActionOutcome {
  unsigned status = 204;
  std::optional<std::string> message;  // none on success
};

// After a success the local catalogue is refreshed and published.
boost::asio::awaitable<ModelActionOutcome> manage_backend_model(const ClientApiContext& context,
                                                                std::string name, ModelAction action);

}  // namespace zurera
