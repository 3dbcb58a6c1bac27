/*
 * Turns a run-local request into a background job or a refusal with an HTTP status. Requests are
 * checked in full before a job id is made and the coroutine is spawned, so a refused request
 * leaves no job behind. Without a server id the request goes straight to an Ollama run; with one,
 * the server's configured kind and its engine decide between an Ollama run and a repository
 * download on an inference cell.
 */
#include "model_runs/run_local.hpp"

#include <algorithm>

#include "llm_backend/backend.hpp"
#include "model_runs/cell_run.hpp"
#include "model_runs/hub_client.hpp"
#include "model_runs/ollama_run.hpp"
#include "platform/core/text.hpp"
#include "platform/json/uuid.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera {

namespace pjson = platform::json;
using platform::core::trim_unicode;

// The record is built on the first call and shared afterwards; initialising a function-local
// static is thread-safe in C++. A body without "model" doesn't fit the record, while the other
// three may be left out.
const pjson::Record<ModelRunLocalBody>& json_record(pjson::For<ModelRunLocalBody>) {
  static const auto record = pjson::Record<ModelRunLocalBody>("ModelRunLocalBody")
                                 .required("model", &ModelRunLocalBody::model)
                                 .optional("server_id", &ModelRunLocalBody::server_id)
                                 .optional("hf_repo", &ModelRunLocalBody::hf_repo)
                                 .optional("quant", &ModelRunLocalBody::quant);
  return record;
}

namespace {

constexpr std::size_t kModelNameLimit = 256;

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

Refusal refuse(unsigned status, std::string text) {
  return Refusal{status, std::move(text)};
}

// The trimmed text, or none when missing or blank.
std::optional<std::string> filled(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The trimmed view points into the caller's text, hence the copy into a new string on return.
  const std::string_view trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string new_job_id() {
  return pjson::Uuid::random_v4().to_string();
}

std::expected<std::string, Refusal> start_ollama_run(const SharedModelRunContext& context,
                                                     const std::string& model,
                                                     std::optional<std::string> server_id,
                                                     const boost::asio::any_io_executor& executor) {
  // From here on the trimmed name is used, so " llama3 " is checked and pulled as "llama3".
  const auto name = filled(model);
  if (!name) return std::unexpected(refuse(400, "model required"));
  if (auto valid = validate_model_name(*name); !valid) return std::unexpected(refuse(400, valid.error()));
  std::string job_id = new_job_id();
  // The job gets copies of the context pointer, id and name, as this function returns long before
  // the download ends. The id is copied, not moved, because it is also the answer to the caller.
  platform::runtime::spawn(executor, "local model run",
                           pull_model_locally(context, job_id, *name, std::move(server_id)));
  return job_id;
}

}  // namespace

Result<void> validate_model_name(std::string_view name) {
  // Single dots pass but a pair does not: "llama3.2:latest" is valid, "a..b" is refused although
  // each of its characters is allowed. The length is counted in bytes, and bytes outside ASCII
  // fail the character test.
  const bool fits = !name.empty() && name.size() <= kModelNameLimit &&
                    name.find("..") == std::string_view::npos && std::ranges::all_of(name, [](char c) {
                      return ascii_alnum(c) || std::string_view("._-:/@+").find(c) != std::string_view::npos;
                    });
  if (!fits) return fail("invalid model name");
  return {};
}

std::expected<std::string, Refusal> start_model_run(const SharedModelRunContext& context,
                                                    const ModelRunLocalBody& body,
                                                    const boost::asio::any_io_executor& executor) {
  const LlmRegistry& registry = *context->registry;
  if (registry.attached_server_count() == 0) return std::unexpected(refuse(503, "No LLM servers attached"));
  // An empty server id counts as none given. It is not trimmed, so an id of blanks goes on to the
  // lookup below and has to match a configured server.
  if (!body.server_id || body.server_id->empty())
    return start_ollama_run(context, body.model, std::nullopt, executor);
  const std::string& server_id = *body.server_id;

  // Both refusals are decided within one configuration read, so the entry found and the kind
  // tested belong to the same state. The lambda returns a Result, and no iterator leaves the read.
  auto kind_check = context->config->read([&](const ClientConfig& config) -> Result<void> {
    const auto it = std::ranges::find(config.llm_servers, server_id, &LlmServerEntry::id);
    if (it == config.llm_servers.end()) return fail("server not found");
    if (!is_devavizid_urod_kind(it->kind)) return fail("server_id is only valid for devavizid-urod servers");
    return {};
  });
  if (!kind_check) return std::unexpected(refuse(400, kind_check.error()));

  const auto engine = registry.server_engine(server_id);
  const SharedBackend backend = registry.backend_for_server(server_id);
  // A known engine decides alone. Only when the registry has none for this server is the backend
  // asked, and a missing backend then means the cell path.
  const bool runs_ollama = engine ? *engine == "ollama" : (backend && backend->is_ollama());
  if (runs_ollama) return start_ollama_run(context, body.model, server_id, executor);

  // Used here only as a check: the request is refused now if no base URL can be had for the cell,
  // instead of starting a job. The URL itself is not passed on.
  auto attached = context->config->read(
      [&](const ClientConfig& config) { return attached_cell_base_url(config, server_id); });
  if (!attached) return std::unexpected(refuse(400, attached.error()));

  auto repo = filled(body.hf_repo);
  // The model field can stand in for the repository: with hf_repo blank and model "owner/name",
  // the repository is "owner/name". It must then satisfy the stricter repository id rule.
  if (!repo) repo = filled(body.model);
  if (!repo) return std::unexpected(refuse(400, "hf_repo required"));
  if (auto valid = validate_hf_repo_id(*repo); !valid) return std::unexpected(refuse(400, valid.error()));
  // Blank fields get defaults: a body with only hf_repo "owner/name" filled gives quant "Q4_K_M"
  // and model "owner/name". The quant is trimmed but not checked here.
  CellRunRequest run{.job_id = new_job_id(),
                     .server_id = server_id,
                     .repo = *repo,
                     .quant = filled(body.quant).value_or(std::string(kDefaultQuant)),
                     .model = filled(body.model).value_or(*repo)};
  // Copied before `run` is moved into the job on the next line; afterwards run.job_id could no
  // longer be relied on.
  std::string job_id = run.job_id;
  platform::runtime::spawn(executor, "inference cell model run", start_hf_download(context, std::move(run)));
  return job_id;
}

}  // namespace zurera
