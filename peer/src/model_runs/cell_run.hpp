#pragma once
// The inference-cell kind of model run: the cell downloads a quantisation of a
// model-hub repository and imports it; the run starts the cell's pull job,
// follows it until it ends or the poll deadline passes, and refreshes the
// local model view, writing each step into the run's status entry.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "config/client_config.hpp"
#include "model_runs/model_run_context.hpp"
#include "platform/core/result.hpp"

namespace zurera {

struct CellRunRequest {
  std::string job_id;
  std::string server_id;
  std::string repo;
  std::string quant;
  std::string model;  // the name the entry shows
};

// The cell's base URL (its url without trailing "/") when the configuration
// lists it attached and of the inference-cell kind; else "server not found",
// "server is not attached" or "server is not an devavizid-urod backend".
Result<std::string> attached_cell_base_url(const ClientConfig& config, const std::string& server_id);

// The run job. Nobody waits for it; its outcome is the entry.
boost::asio::awaitable<void> start_hf_download(SharedModelRunContext context, CellRunRequest run);

}  // namespace zurera
