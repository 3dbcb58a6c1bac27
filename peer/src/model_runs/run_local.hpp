#pragma once
// Starting a local model run: the checks of a run-local request, the choice
// between an Ollama run and an inference-cell run, the job id, and the run
// job started in the background. Nothing here waits for the run.
#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model_runs/model_run_context.hpp"
#include "platform/json/json.hpp"

namespace zurera {

struct ModelRunLocalBody {
  std::string model;
  std::optional<std::string> server_id;
  std::optional<std::string> hf_repo;
  std::optional<std::string> quant;
};
const platform::json::Record<ModelRunLocalBody>& json_record(platform::json::For<ModelRunLocalBody>);

inline constexpr std::string_view kDefaultQuant = "Q4_K_M";

// A model name that goes to an Ollama server: 1 to 256 characters of
// A-Z a-z 0-9 and "._-:/@+", without "..". Fails with "invalid model name".
Result<void> validate_model_name(std::string_view name);

// Checks the request and starts its run job on `executor`; gives the new job id.
std::expected<std::string, Refusal> start_model_run(const SharedModelRunContext& context,
                                                    const ModelRunLocalBody& body,
                                                    const boost::asio::any_io_executor& executor);

}  // namespace zurera
