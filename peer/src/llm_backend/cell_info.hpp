#pragma once
// The records an inference cell answers under "/zurera/v1", and the engine probe.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/http/client.hpp"
#include "platform/json/json.hpp"

namespace zurera {

struct CellInfo {
  std::string engine;
  std::optional<std::string> inference_api;
  std::optional<std::string> admin_api;
  std::optional<std::string> version;
};
const platform::json::Record<CellInfo>& json_record(platform::json::For<CellInfo>);

struct PullAccepted {
  std::string job_id;
};
const platform::json::Record<PullAccepted>& json_record(platform::json::For<PullAccepted>);

enum class PullJobStatus { queued, running, importing, ok, failed };
const platform::json::Words<PullJobStatus>& json_words(platform::json::For<PullJobStatus>);

struct PullJobRecord {
  std::string id;
  PullJobStatus status = PullJobStatus::queued;
  std::string repo;
  std::optional<std::string> quant;
  std::optional<std::string> path;
  std::optional<std::string> model_id;
  std::optional<std::string> error;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> finished_at;
};
const platform::json::Record<PullJobRecord>& json_record(platform::json::For<PullJobRecord>);

// The cell's engine: "/zurera/v1/info" (a whole CellInfo), else "ollama" when
// "/api/tags" answers 2xx, else "llamacpp" when "/v1/models" does, else none.
// Silent; no Authorization header.
boost::asio::awaitable<std::optional<std::string>> probe_devavizid_urod_engine(std::string_view base_url,
                                                                               platform::http::Client client);

}  // namespace zurera
