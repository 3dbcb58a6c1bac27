/*
 * Carries one pull job on an inference cell from its request to a final entry on the run board.
 * The entry starts as queued, then the cell's address and token are looked up, the job is
 * requested and its record is polled until it ends or time runs out. An error from any of these
 * steps travels back as a Result and is written as the "failed" entry in one place, at the
 * outermost coroutine.
 */
#include "model_runs/cell_run.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "llm_backend/backend.hpp"
#include "llm_backend/cell_pull.hpp"
#include "model_runs/catalog_refresh.hpp"

namespace zurera {

namespace asio = boost::asio;

Result<std::string> attached_cell_base_url(const ClientConfig& config, const std::string& server_id) {
  const auto it = std::ranges::find(config.llm_servers, server_id, &LlmServerEntry::id);
  if (it == config.llm_servers.end()) return fail("server not found");
  if (!it->attached) return fail("server is not attached");
  if (!is_devavizid_urod_kind(it->kind)) return fail("server is not an devavizid-urod backend");
  return trim_trailing_slashes(it->url);
}

namespace {

// The entry written for an unfinished job; none for "ok" and "failed".
void write_job_step(ModelRunBoard& runs, const CellRunRequest& run, PullJobStatus status) {
  // The percentages are fixed marks for each state, not measured progress: a job that stays
  // running keeps showing 60 however much it has downloaded.
  switch (status) {
    case PullJobStatus::queued:
      runs.update(run.job_id, run.model, "downloading", "Queued on inference cell", 20);
      break;
    case PullJobStatus::running:
      runs.update(run.job_id, run.model, "downloading", "Downloading from Hugging Face", 60);
      break;
    case PullJobStatus::importing:
      runs.update(run.job_id, run.model, "importing", "Importing model into Ollama", 80);
      break;
    case PullJobStatus::ok:
    case PullJobStatus::failed:
      break;
  }
}

asio::awaitable<Result<void>> pull_on_devavizid_urod(const ModelRunContext& context,
                                                     const CellRunRequest& run) {
  auto base_url = context.config->read(
      [&](const ClientConfig& config) { return attached_cell_base_url(config, run.server_id); });
  if (!base_url) co_return std::unexpected(std::move(base_url.error()));
  std::optional<std::string> token;
  // The token hook is optional. When it is set and its lookup fails, the run ends before the cell
  // is contacted.
  if (context.admin_token) {
    auto stored = co_await context.admin_token(run.server_id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    token = std::move(*stored);
  }
  const platform::http::Client client = context.registry->services().llm_client->get();
  ModelRunBoard& runs = *context.runs;
  runs.update(run.job_id, run.model, "downloading", "Pulling " + run.repo + " (" + run.quant + ")", 10);

  auto cell_job = co_await request_cell_pull(client, *base_url, run.repo, run.quant, token);
  if (!cell_job) co_return std::unexpected(std::move(cell_job.error()));

  // The clock starts once the cell has accepted the job, so a slow request does not use up polling
  // time.
  const auto deadline = std::chrono::steady_clock::now() + context.cell_poll.deadline;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto record = co_await poll_cell_pull_job(client, *base_url, *cell_job, token);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (record->status == PullJobStatus::ok) break;
    if (record->status == PullJobStatus::failed)
      co_return fail(record->error.value_or("devavizid-urod pull failed"));
    write_job_step(runs, run, record->status);
    // Gives up as soon as the next poll would fall after the deadline, instead of sleeping first.
    // With a 2 s interval and a 10 s deadline, a job unfinished at 9 s fails at once, while at 7 s
    // it gets another pause.
    if (std::chrono::steady_clock::now() + context.cell_poll.interval > deadline) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(context.cell_poll.deadline).count();
      co_return fail("devavizid-urod pull job did not finish within " + std::to_string(seconds) + " s");
    }
    pause.expires_after(context.cell_poll.interval);
    co_await pause.async_wait(asio::use_awaitable);
  }
  runs.update(run.job_id, run.model, "loading", "Loading model into inference cell", 95);
  // The rebuild comes before "ready", so whoever sees that entry finds the catalogue already
  // listed again.
  co_await refresh_local_catalog(context);
  runs.update(run.job_id, run.model, "ready", "Model is ready on inference cell", 100);
  co_return Result<void>();
}

}  // namespace

// Both parameters are taken by value: the coroutine frame owns them for the whole run, while the
// inner coroutine only borrows references.
asio::awaitable<void> start_hf_download(SharedModelRunContext context, CellRunRequest run) {
  context->runs->update(run.job_id, run.model, "queued", "Starting Hugging Face download", 0);
  if (auto done = co_await pull_on_devavizid_urod(*context, run); !done) {
    context->runs->update(run.job_id, run.model, "failed", std::move(done.error()), std::nullopt);
  }
}

}  // namespace zurera
