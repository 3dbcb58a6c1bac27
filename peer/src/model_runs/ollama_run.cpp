/*
 * Drives one local Ollama run and mirrors it on the run board under its job id. The job opens the
 * entry, then picks a backend, pulls, warms up and marks the entry "ready"; an error from the
 * inner coroutine becomes the "failed" entry in one place. The local catalog is refreshed only
 * after a successful run.
 */
#include "model_runs/ollama_run.hpp"

#include "llm_backend/model_capabilities.hpp"
#include "llm_backend/model_listing.hpp"
#include "llm_backend/ollama_pull.hpp"
#include "model_runs/catalog_refresh.hpp"

namespace zurera {

Result<SharedBackend> choose_ollama_backend(const LlmRegistry& registry, const std::string& model,
                                            const std::optional<std::string>& server_id) {
  // A named server is binding: if it is missing or not an Ollama one the run fails, rather than
  // moving to another server the caller didn't ask for.
  if (server_id) {
    SharedBackend backend = registry.backend_for_server(*server_id);
    if (!backend || !backend->is_ollama()) return fail("No Ollama backend for server " + *server_id);
    return backend;
  }
  // A host of another kind is passed over here, so a model already served elsewhere is still
  // pulled onto the default Ollama server.
  if (SharedBackend host = registry.find_backend_for_model(model); host && host->is_ollama()) return host;
  if (SharedBackend first = registry.default_ollama_backend()) return first;
  return fail("No Ollama server attached");
}

namespace {

// Steps 2 to 5 of the run; the error is the "failed" entry's message.
boost::asio::awaitable<Result<void>> pull_and_warm(const ModelRunContext& context, const std::string& job_id,
                                                   const std::string& model,
                                                   const std::optional<std::string>& server_id) {
  ModelRunBoard& runs = *context.runs;
  auto backend = choose_ollama_backend(*context.registry, model, server_id);
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  const std::string base = (*backend)->base_url();
  const platform::http::Client client = context.registry->services().llm_client->get();

  // Applied in line: the board is a short lock, so the pull never waits on it
  // and the reports land in the order the pull made them.
  const PullProgress progress = [&runs, &job_id](std::uint8_t percent) {
    // The references captured here belong to the calling job's frame and its context, both of
    // which outlive the awaited pull.
    runs.report_progress(job_id, percent);
  };
  if (auto pulled = co_await pull_model(client, base, model, progress); !pulled) co_return pulled;
  runs.update(job_id, model, "warming", "Download complete; warming model", 100);

  auto show = co_await show_model(client, base, model);
  // Null when the show request failed. The run continues, and the final message is then the
  // general "Model is ready locally", since embedding-only can't be established.
  const nlohmann::json* show_info = show ? &*show : nullptr;
  if (auto warmed = co_await warm_up_model(client, base, model, show_info); !warmed) co_return warmed;
  const bool embedding_only = show_info != nullptr && is_embedding_only_model(*show_info);
  runs.update(job_id, model, "ready",
              embedding_only ? "Embedding model ready (embed warmup)" : "Model is ready locally", 100);
  co_return Result<void>();
}

}  // namespace

boost::asio::awaitable<void> pull_model_locally(SharedModelRunContext context, std::string job_id,
                                                std::string model, std::optional<std::string> server_id) {
  // The entry is written before a backend is chosen, so that even a run without a usable server
  // shows up on the board and can end as "failed".
  context->runs->update(job_id, model, "downloading", "Starting local download", 0);
  if (auto done = co_await pull_and_warm(*context, job_id, model, server_id); !done) {
    // The absent percentage clears the one shown, so a run that fails at 40 percent doesn't keep
    // displaying 40.
    context->runs->update(job_id, model, "failed", std::move(done.error()), std::nullopt);
    co_return;
  }
  co_await refresh_local_catalog(*context);
}

}  // namespace zurera
