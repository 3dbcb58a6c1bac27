#include "lobby_session/session_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "lobby_session/advertisement.hpp"
#include "lobby_session/cluster_status.hpp"
#include "lobby_session/connection_request.hpp"
#include "lobby_session/message_handler.hpp"
#include "lobby_session/offer_answers.hpp"
#include "lobby_session/session_limits.hpp"
#include "platform/core/console.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/tasks/scoped_tasks.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;
using boost::system::error_code;

asio::awaitable<platform::http::NetResult<void>> send_lobby_message(LobbySession& session,
                                                                    const ProtocolMessage& message) {
  std::string frame = protocol_message_to_json(message);
  co_return co_await session.send_text(std::move(frame));
}

namespace {

using MessageSlots = asio::experimental::concurrent_channel<void(error_code)>;

template <typename Channel, typename Run>
asio::awaitable<void> serve_actions(std::shared_ptr<Channel> channel, std::shared_ptr<LobbySession> session,
                                    Run run, const char* name) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, item] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    platform::runtime::spawn(executor, name, run(session, std::move(item)));
  }
}

asio::awaitable<void> lobby_message_task(std::shared_ptr<LobbySession> session, ProtocolMessage message,
                                         std::shared_ptr<MessageSlots> slots) {
  auto handled = co_await handle_lobby_message(session, std::move(message));
  if (!handled) console::out("❌ Error handling protocol message: " + handled.error());
  slots->try_receive([](error_code) {});  // the slot is free again
}

// The lobby's close frame, as the console line says it.
void print_close(const std::string& cluster_id, const platform::http::CloseFrame& frame) {
  if (frame.code == 0) {
    console::err("⚠️ Lobby closed WebSocket for cluster " + cluster_id);
    return;
  }
  console::err("⚠️ Lobby closed WebSocket for cluster " + cluster_id + ": " + std::to_string(frame.code) +
               " (" + frame.reason + ")");
}

}  // namespace

asio::awaitable<void> run_lobby_session(std::shared_ptr<LobbySession> session, SessionChannels channels) {
  using Clock = SessionClock::Clock;
  const SessionClock& clock = *session->context->clock;
  const auto executor = co_await asio::this_coro::executor;
  console::out("");
  console::out("Waiting for directory updates or peer initialization request...");

  if (session->context->make_direct_sessions && !session->direct_sessions) {
    session->direct_sessions = session->context->make_direct_sessions(session, executor);
  }
  platform::runtime::spawn(
      executor, "lobby proxy commands",
      serve_actions(channels.proxy_commands, session, request_provider_connection, "lobby proxy command"));
  platform::runtime::spawn(
      executor, "lobby connection actions",
      serve_actions(channels.connection_actions, session, run_connection_action, "lobby connection action"));
  platform::runtime::spawn(executor, "lobby model-start actions",
                           serve_actions(channels.model_start_actions, session, run_model_start_action,
                                         "lobby model-start action"));
  platform::runtime::spawn(
      executor, "lobby moderation actions",
      serve_actions(channels.moderation_actions, session, run_moderation_action, "lobby moderation action"));

  auto slots = std::make_shared<MessageSlots>(executor, kLobbyMessageTasks);
  // A period of 0 would spin: the tick comes at least once a second.
  const Clock::duration period =
      std::chrono::seconds(std::max<std::uint64_t>(1, session->poll_interval_secs));
  const Clock::time_point start = clock.now();
  Clock::time_point next_tick = start + period;

  // The listings the ticks start beside the loop: stopped when it ends.
  platform::tasks::ScopedTasks listings;

  for (;;) {
    const Clock::time_point now = clock.now();
    if (now >= next_tick) {
      // The servers are listed beside the loop, which advertises what they
      // last answered and goes on reading; an answer that changes the models
      // is advertised as soon as it comes.
      listings.add(start_lobby_listing(session));
      auto advertised = co_await advertise_models_to_lobby(*session, false);
      if (!advertised) {
        if (advertised.error().kind == platform::http::ErrorKind::closed) {
          console::err("⚠️ Lobby connection closed (room " + session->cluster_id + ")");
          break;
        }
        console::err("⚠️ Model poll failed: " + advertised.error());
      }
      session->ticks_handled.fetch_add(1);
      // Missed ticks are skipped: the next one falls on the period's grid.
      const auto elapsed = clock.now() - start;
      next_tick = start + (elapsed / period + 1) * period;
      continue;
    }
    const auto wait = clock.wait_for_tick(next_tick);
    auto frame = co_await session->next(wait);
    if (!frame) {
      const platform::http::NetError& error = frame.error();
      // Nothing came before the tick; every other error ends the link.
      if (error.kind == platform::http::ErrorKind::timeout) continue;
      if (session->leaving) break;  // it closed the socket itself
      if (error.close) {
        print_close(session->cluster_id, *error.close);
      } else {
        console::err("⚠️ Lobby WebSocket stream ended for cluster " + session->cluster_id);
      }
      break;
    }
    if (!frame->text) continue;
    auto message = protocol_message_from_json(frame->data);
    if (!message) continue;  // not a lobby message: dropped without a trace
    // Waits while kLobbyMessageTasks messages are being handled.
    auto [full] = co_await slots->async_send(error_code(), asio::as_tuple(asio::use_awaitable));
    if (full) break;
    platform::runtime::spawn(executor, "lobby message",
                             lobby_message_task(session, std::move(*message), slots));
  }
  session->ended = true;
  // Requests still waiting for an approval hear that none will come. The
  // direct sessions stay: a dropped link to the lobby does not end them
  // (their owner closes them when the cluster is left or switched off).
  auto waiters = session->connect_waiters.with([](auto& table) { return std::exchange(table, {}); });
  for (auto& [req_id, slot] : waiters) slot->close();
  co_await refresh_cluster_status(*session, false);
}

}  // namespace zurera
