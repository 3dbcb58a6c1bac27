#pragma once
// The Ollama kind of model run: pull the model by name, warm it up, refresh
// the local model view, writing each step into the run's status entry.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "llm_backend/backend.hpp"
#include "model_runs/model_run_context.hpp"

namespace zurera {

// The named server's backend when it is an Ollama one; without a name, the
// Ollama server that hosts the model, else the first Ollama server. The
// error is the run's failure text.
Result<SharedBackend> choose_ollama_backend(const LlmRegistry& registry, const std::string& model,
                                            const std::optional<std::string>& server_id);

// The run job. Nobody waits for it; its outcome is the entry ("ready" or
// "failed") and the refreshed model view.
boost::asio::awaitable<void> pull_model_locally(SharedModelRunContext context, std::string job_id,
                                                std::string model, std::optional<std::string> server_id);

}  // namespace zurera
