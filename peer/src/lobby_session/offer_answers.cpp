/*
 * Answers connection and model-start offers to the lobby and carries out the actions that accept,
 * reject, request or moderate. Incoming offers reach respond_connect_offer and
 * accept_model_start_offer either straight from the message handlers or through the run_
 * functions, which look them up on the offer board first. Accepting a connection records an
 * allowance for the requester, while accepting a model start spawns a separate task that runs it
 * and reports a failure back to the lobby.
 */
#include "lobby_session/offer_answers.hpp"

#include <atomic>
#include <boost/asio/this_coro.hpp>

#include "lobby_session/session_env.hpp"
#include "lobby_session/session_loop.hpp"
#include "platform/core/console.hpp"
#include "platform/runtime/spawn.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;

// Gives "connect_1", "connect_2" and so on. The atomic counter keeps ids distinct across threads,
// but it starts again at 1 with each process.
std::string next_connect_request_id() {
  static std::atomic<std::uint64_t> counter{1};
  return "connect_" + std::to_string(counter.fetch_add(1));
}

// Text that does not parse gives a default-constructed Uuid and no error, so callers cannot tell
// the two cases apart by a failure.
platform::json::Uuid cluster_uuid_or_nil(const std::string& cluster_id) {
  auto parsed = platform::json::Uuid::parse(cluster_id);
  return parsed ? *parsed : platform::json::Uuid{};
}

// The session comes as a plain reference, so the caller must keep it alive until the send is done;
// the coroutines that call this hold a shared_ptr across the await.
asio::awaitable<Result<void>> respond_connect_offer(LobbySession& session, std::string req_id,
                                                    std::optional<std::string> requested_by,
                                                    std::optional<std::string> model, bool accept) {
  // Taken off the board for both answers, so that an answered offer is no longer listed. An
  // automatically answered offer was never put there.
  session.context->offers->take_connection_offer(NetworkRef::cluster(session.cluster_id), req_id);
  if (accept && requested_by && model) {
    // A session the requester holds with this peer already carries the model
    // too: the requester need not offer a new one for it.
    if (session.direct_sessions) session.direct_sessions->approve_model(*requested_by, *model);
    // Granted before the answer is sent, so the allowance is in place by the time the requester
    // can learn of the approval. This must stay after approve_model, since it moves both texts
    // away.
    session.connect_allowances.with([&](ConnectAllowanceTable& table) {
      table.grant(req_id, std::move(*requested_by), std::move(*model));
    });
  }
  const ProtocolMessage answer{ProtocolMessage::RespondConnectOffer{req_id, accept}};
  co_return co_await send_lobby_message(session, answer);
}

namespace {

// Runs an accepted model start apart from the code that accepted it. The shared_ptr parameter
// keeps the session alive for as long as the run lasts.
asio::awaitable<void> model_start_task(std::shared_ptr<LobbySession> session, AcceptedModelStart start) {
  // Copied out first, because start is moved into the run while the failure report still needs
  // both texts.
  const std::string model = start.model;
  const std::string req_id = start.req_id;
  // Starts as a failure, so a peer without a run_model_start hook reports this text to the lobby
  // by the same path as a run that failed.
  Result<void> ran = fail("model runs are not available on this peer");
  if (session->context->run_model_start) {
    // Called apart from the co_await: g++ 12 destroys the temporaries of a
    // call inside an awaited expression twice.
    auto running = session->context->run_model_start(session, std::move(start));
    ran = co_await std::move(running);
  }
  if (ran) co_return;
  console::err("Model start failed for " + model + ": " + ran.error());
  ProtocolMessage::ReportModelStartProgress report;
  report.req_id = req_id;
  report.status = "failed";
  report.message = ran.error();
  const ProtocolMessage message{std::move(report)};
  (void)co_await send_lobby_message(*session, message);
}

}  // namespace

// Sends the answer first and spawns the run only once that has succeeded, so no model starts when
// the acceptance could not be sent. The run is not awaited: success here means that the answer
// went out, not that the model is running.
asio::awaitable<Result<void>> accept_model_start_offer(std::shared_ptr<LobbySession> session,
                                                       std::string req_id, std::optional<std::string> model,
                                                       bool accept) {
  session->context->offers->take_model_offer(NetworkRef::cluster(session->cluster_id), req_id);
  const ProtocolMessage answer{ProtocolMessage::RespondModelStart{req_id, accept}};
  auto sent = co_await send_lobby_message(*session, answer);
  if (!sent) co_return sent;
  if (accept && model) {
    // Named apart from the co_await: g++ 12 destroys the temporaries of an
    // expression that also awaits twice.
    const auto executor = co_await asio::this_coro::executor;
    AcceptedModelStart start;
    start.cluster_id = session->cluster_id;
    start.req_id = req_id;
    start.model = *model;
    platform::runtime::spawn(executor, "model start", model_start_task(session, std::move(start)));
  }
  co_return Result<void>();
}

// Answers a connection offer waiting on the board. An action for another cluster, or for an offer
// no longer on the board, ends without sending anything, so repeating an answer has no effect.
asio::awaitable<void> run_connection_action(std::shared_ptr<LobbySession> session, ConnectionAction action) {
  if (action.cluster_id != session->cluster_id) co_return;
  auto offer = session->context->offers->find_connection_offer(NetworkRef::cluster(session->cluster_id),
                                                               action.req_id);
  if (!offer) co_return;
  std::optional<std::string> requester;
  std::optional<std::string> model;
  // Copied before respond_connect_offer takes the offer off the board. On a rejection both stay
  // empty, and nothing is granted.
  if (action.accept) {
    requester = offer->requested_by;
    model = offer->model;
  }
  auto answered = co_await respond_connect_offer(*session, std::move(action.req_id), std::move(requester),
                                                 std::move(model), action.accept);
  if (!answered) console::out("❌ Error handling connection action: " + answered.error());
}

// Either sends this peer's own request for a model start or answers an offer from another peer,
// depending on the action's kind. Both paths leave their result in outcome, so one line at the end
// reports a failure.
asio::awaitable<void> run_model_start_action(std::shared_ptr<LobbySession> session, ModelStartAction action) {
  if (action.cluster_id != session->cluster_id) co_return;
  Result<void> outcome;
  if (action.kind == ModelStartAction::Kind::request) {
    ProtocolMessage::RequestModelStart request;
    request.req_id = action.req_id;
    request.model = action.model;
    request.cluster_id = cluster_uuid_or_nil(session->cluster_id);
    request.gpu_host = session->context->lobby_state->with([](LobbyState::Data& s) { return s.gpu_host; });
    const ProtocolMessage message{std::move(request)};
    auto sent = co_await send_lobby_message(*session, message);
    outcome = Result<void>(std::move(sent));
    // The request is recorded only after it was sent, so a failed send leaves no entry on the
    // board. Later updates with the same network and req_id replace this "submitted" record in
    // on_model_start_update.
    if (outcome) {
      console::out("📤 Model start request sent: model=" + action.model + " req_id=" + action.req_id +
                   " cluster=" + session->cluster_id);
      ModelStartRequest record;
      record.req_id = action.req_id;
      record.model = action.model;
      record.network = NetworkRef::cluster(session->cluster_id);
      record.status = "submitted";
      record.message = "Request submitted to lobby";
      record.updated_at_unix = unix_now_secs();
      session->context->offers->put(std::move(record));
    }
  } else {
    std::optional<std::string> model;
    if (action.accept) {
      // Looked up before the answer is given, since accept_model_start_offer takes the offer off
      // the board and needs the model's name to start it.
      auto offer =
          session->context->offers->find_model_offer(NetworkRef::cluster(session->cluster_id), action.req_id);
      if (offer) model = std::move(offer->model);
    }
    std::string req_id = action.req_id;
    outcome = co_await accept_model_start_offer(session, std::move(req_id), std::move(model), action.accept);
  }
  if (!outcome) console::out("❌ Error handling model start action: " + outcome.error());
}

// The context's hook takes precedence over the session's direct sessions; with neither present
// there is nothing to close and the call simply ends.
asio::awaitable<void> close_peer_sessions(std::shared_ptr<LobbySession> session, std::string peer_id) {
  // Called apart from the co_await (g++ 12 destroys the temporaries of a
  // call inside an awaited expression twice).
  if (session->context->close_peer_session) {
    auto closing = session->context->close_peer_session(session, std::move(peer_id));
    co_await std::move(closing);
  } else if (session->direct_sessions) {
    auto closing = session->direct_sessions->close_peer_session(std::move(peer_id));
    co_await std::move(closing);
  }
}

// Closes the sessions with the peer for every kind of action, and before the report is sent, so a
// failed send does not keep the connection open. Kinds other than report tell the lobby nothing.
asio::awaitable<void> run_moderation_action(std::shared_ptr<LobbySession> session, ModerationAction action) {
  std::string peer_id = action.peer_id;
  co_await close_peer_sessions(session, std::move(peer_id));
  if (action.kind != ModerationAction::Kind::report) co_return;
  const ProtocolMessage report{ProtocolMessage::ReportPeer{action.peer_id, action.reason}};
  auto sent = co_await send_lobby_message(*session, report);
  if (!sent) console::out("❌ Error handling peer moderation action: " + sent.error());
}

}  // namespace zurera
