#include "llm_backend/cell_info.hpp"

#include "llm_backend/backend.hpp"

namespace zurera {

namespace pjson = platform::json;

const pjson::Record<CellInfo>& json_record(pjson::For<CellInfo>) {
  static const auto record = pjson::Record<CellInfo>("CellInfo")
                                 .required("engine", &CellInfo::engine)
                                 .optional("inference_api", &CellInfo::inference_api)
                                 .optional("admin_api", &CellInfo::admin_api)
                                 .optional("version", &CellInfo::version);
  return record;
}

const pjson::Record<PullAccepted>& json_record(pjson::For<PullAccepted>) {
  static const auto record =
      pjson::Record<PullAccepted>("PullAccepted").required("job_id", &PullAccepted::job_id);
  return record;
}

const pjson::Words<PullJobStatus>& json_words(pjson::For<PullJobStatus>) {
  static const pjson::Words<PullJobStatus> words{{PullJobStatus::queued, "queued"},
                                                 {PullJobStatus::running, "running"},
                                                 {PullJobStatus::importing, "importing"},
                                                 {PullJobStatus::ok, "ok"},
                                                 {PullJobStatus::failed, "failed"}};
  return words;
}

const pjson::Record<PullJobRecord>& json_record(pjson::For<PullJobRecord>) {
  static const auto record = pjson::Record<PullJobRecord>("PullJobRecord")
                                 .required("id", &PullJobRecord::id)
                                 .required("status", &PullJobRecord::status)
                                 .required("repo", &PullJobRecord::repo)
                                 .optional("quant", &PullJobRecord::quant)
                                 .optional("path", &PullJobRecord::path)
                                 .optional("model_id", &PullJobRecord::model_id)
                                 .optional("error", &PullJobRecord::error)
                                 .required("started_at", &PullJobRecord::started_at)
                                 .optional("finished_at", &PullJobRecord::finished_at);
  return record;
}

boost::asio::awaitable<std::optional<std::string>> probe_devavizid_urod_engine(
    std::string_view base_url, platform::http::Client client) {
  const std::string base = trim_trailing_slashes(base_url);
  if (auto info = co_await client.get(base + "/zurera/v1/info"); info && info->ok()) {
    if (auto cell = pjson::read<CellInfo>(info->body)) co_return std::move(cell->engine);
  }
  if (auto tags = co_await client.get(base + "/api/tags"); tags && tags->ok())
    co_return std::string("ollama");
  if (auto models = co_await client.get(base + "/v1/models"); models && models->ok()) {
    co_return std::string("llamacpp");
  }
  co_return std::nullopt;
}

}  // namespace zurera
