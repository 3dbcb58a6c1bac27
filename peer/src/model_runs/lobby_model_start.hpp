#pragma once
// A model start the lobby asks for: pull the model onto this peer's first
// Ollama server and load it, reporting each step to the lobby as a
// reportmodelstartprogress frame (in order: "downloading" 0, the rising
// percentages, "warming", "ready"), then rebuild the local model view from
// every server and advertise it with an updatemodels frame.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "lobby/lobby_socket_sink.hpp"
#include "model_runs/model_run_context.hpp"
#include "platform/core/result.hpp"

namespace zurera {

struct ModelStartAsk {
  std::string req_id;
  std::string model;
  // The user approved this offer in the dashboard.
  bool user_approved = false;
};

// The offer may run when the user approved it or allows every model start
// (auto_approve_run_model_request), and its model name is valid.
Result<void> check_model_start(const ClientConfig& config, const ModelStartAsk& ask);

// The run; every failure comes back as the error, fit to show to the asking side.
boost::asio::awaitable<Result<void>> run_model_start_on_ollama(const ModelRunContext& context,
                                                               LobbySocketSink& sink,
                                                               const ModelStartAsk& ask);

// The task a lobby session starts for an accepted offer: the check, the run,
// and on failure "Model start failed for {model}: {error}" on stderr and a
// "failed" report with the error as its message.
boost::asio::awaitable<void> model_start_task(SharedModelRunContext context,
                                              std::shared_ptr<LobbySocketSink> sink, ModelStartAsk ask);

}  // namespace zurera
