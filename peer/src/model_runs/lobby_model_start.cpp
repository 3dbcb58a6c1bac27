/*
 * Carries out a model start in two layers. The outer task checks the ask against the
 * configuration, awaits the run and turns an error into a log line and a "failed" report. The run
 * itself works against one Ollama server and returns early when the pull, the warm-up or one of
 * its step reports fails. During the pull two coroutines work side by side, joined by a channel:
 * one downloads and queues percentages, the other sends them to the lobby.
 */
#include "model_runs/lobby_model_start.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "llm_backend/advertised_models.hpp"
#include "llm_backend/model_listing.hpp"
#include "llm_backend/ollama_pull.hpp"
#include "model_runs/catalog_refresh.hpp"
#include "model_runs/run_local.hpp"
#include "p2p_protocol/protocol_message.hpp"
#include "platform/core/console.hpp"

namespace zurera {

namespace asio = boost::asio;
using PercentChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

namespace {

// Room for every percentage a pull can report (255 rises and the final 100) and the end mark.
constexpr std::size_t kPercentQueue = 300;
// The end mark shares the channel with the percentages, which is why the channel carries int: a
// std::uint8_t lies between 0 and 255, so -1 can't be mistaken for one.
constexpr int kPercentsDone = -1;

std::string progress_frame(const std::string& req_id, std::string status, std::optional<std::uint8_t> percent,
                           std::optional<std::string> message) {
  return protocol_message_to_json(
      ProtocolMessage{ProtocolMessage::ReportModelStartProgress{.req_id = req_id,
                                                                .status = std::move(status),
                                                                .progress_pct = percent,
                                                                .message = std::move(message)}});
}

asio::awaitable<Result<void>> report(LobbySocketSink& sink, const std::string& req_id, std::string status,
                                     std::optional<std::uint8_t> percent,
                                     std::optional<std::string> message) {
  co_return co_await sink.send_text(progress_frame(req_id, std::move(status), percent, std::move(message)));
}

// Sends the percentages in the order the pull made them until the end mark;
// a failed send is dropped, the next one is still tried.
asio::awaitable<void> send_percentages(PercentChannel& channel, LobbySocketSink& sink,
                                       const std::string& req_id) {
  // The loop ends only on the end mark or a channel error, so whoever feeds the channel must queue
  // kPercentsDone on each normal way out.
  for (;;) {
    auto [error, percent] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error || percent == kPercentsDone) co_return;
    // The cast back is exact, because values other than the end mark entered the channel as
    // std::uint8_t.
    co_await report(sink, req_id, "downloading", static_cast<std::uint8_t>(percent), std::nullopt);
  }
}

// The pull, its percentages sent beside it by one sender, so the pull never
// waits on the lobby and every percentage goes out before "warming".
asio::awaitable<Result<void>> pull_reporting(const platform::http::Client& client, const std::string& base,
                                             LobbySocketSink& sink, const ModelStartAsk& ask) {
  using namespace asio::experimental::awaitable_operators;
  // Channel, callback and pull lambda are locals of this coroutine, and both halves refer to them.
  // They stay alive because the frame is kept until the joined await below has finished.
  PercentChannel channel(co_await asio::this_coro::executor, kPercentQueue);
  const PullProgress progress = [&channel](std::uint8_t percent) {
    // try_send returns at once instead of suspending, which lets this plain callback feed a
    // coroutine.
    channel.try_send(boost::system::error_code{}, static_cast<int>(percent));
  };
  // The lambda has a name because its coroutine reaches the captures through the closure object,
  // which must outlive the pull.
  auto pull = [&]() -> asio::awaitable<Result<void>> {
    auto pulled = co_await pull_model(client, base, ask.model, progress);
    // Queued for a failed pull as well as a good one. Without it the sender would wait for another
    // percentage and the joined await below would not complete.
    channel.try_send(boost::system::error_code{}, kPercentsDone);
    co_return pulled;
  };
  // The && operator waits for both halves. The sender gives no value, so the result is the pull's
  // own, and an error comes back only after the queued percentages have been tried.
  co_return co_await (pull() && send_percentages(channel, sink, ask.req_id));
}

}  // namespace

Result<void> check_model_start(const ClientConfig& config, const ModelStartAsk& ask) {
  // Either consent is enough: with user_approved false and auto_approve_run_model_request true,
  // the start goes on to the name check.
  if (!ask.user_approved && !config.auto_approve_run_model_request)
    return fail("model start was not approved");
  return validate_model_name(ask.model);
}

asio::awaitable<Result<void>> run_model_start_on_ollama(const ModelRunContext& context, LobbySocketSink& sink,
                                                        const ModelStartAsk& ask) {
  // The backend is held for the whole run, and its base URL is copied once, so pull, show and
  // warm-up address the same server.
  const SharedBackend backend = context.registry->default_ollama_backend();
  if (!backend) co_return fail("No Ollama server attached for model start");
  const std::string base = backend->base_url();
  const platform::http::Client client = context.registry->services().llm_client->get();

  // A report that can't be sent ends the run here, before anything is downloaded, unlike a lost
  // percentage during the pull.
  if (auto sent = co_await report(sink, ask.req_id, "downloading", 0, "Starting model download"); !sent)
    co_return sent;
  if (auto pulled = co_await pull_reporting(client, base, sink, ask); !pulled) co_return pulled;
  if (auto sent = co_await report(sink, ask.req_id, "warming", 100, "Download complete; warming model");
      !sent) {
    co_return sent;
  }
  auto show = co_await show_model(client, base, ask.model);
  // A failed show doesn't stop the run; the warm-up then gets a null pointer instead of the
  // model's details. The pointer looks into `show`, which must stay alive until the warm-up is
  // over.
  const auto* shown = show ? &*show : nullptr;
  if (auto warmed = co_await warm_up_model(client, base, ask.model, shown); !warmed) co_return warmed;
  if (auto sent = co_await report(sink, ask.req_id, "ready", 100, "Model is ready"); !sent) co_return sent;

  // The advertisement covers every attached server, not only the one used.
  const LocalCatalog catalog = co_await refresh_local_catalog(context);
  // Names are collected after the refresh, so the model just pulled can be part of the list, and
  // they are filtered through the configuration as it stands now.
  auto advertised = context.config->read(
      [&](const ClientConfig& config) { return collect_model_names(catalog.entries, config).entries; });
  const std::string frame = protocol_message_to_json(ProtocolMessage{ProtocolMessage::UpdateModels{
      .models = std::move(advertised), .gpu_host = catalog.gpu_status, .accepting_jobs = true}});
  // The result of this send is not looked at: the model is already loaded and reported "ready", so
  // the run counts as done even if the advertisement doesn't get out.
  co_await sink.send_text(frame);
  co_return Result<void>();
}

// The parameters are taken by value so that the coroutine frame owns them; the references handed
// to the run stay valid however long the download takes.
asio::awaitable<void> model_start_task(SharedModelRunContext context, std::shared_ptr<LobbySocketSink> sink,
                                       ModelStartAsk ask) {
  // The check finishes inside the configuration read, and only its result is carried into the long
  // run, so the configuration isn't held during the download.
  Result<void> done =
      context->config->read([&](const ClientConfig& config) { return check_model_start(config, ask); });
  if (done) done = co_await run_model_start_on_ollama(*context, *sink, ask);
  if (done) co_return;
  platform::core::console::err("Model start failed for " + ask.model + ": " + done.error());
  // No percentage goes with a failure. The send result is ignored, since this is the last thing
  // the task does.
  co_await report(*sink, ask.req_id, "failed", std::nullopt, done.error());
}

}  // namespace zurera
