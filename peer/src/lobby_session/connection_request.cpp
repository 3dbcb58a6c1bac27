/*
 * Turns one proxy command into a request on a direct session. A command that names a peer, or
 * whose model an open session already serves, goes straight to that peer after the block check.
 * Otherwise a slot is registered in connect_waiters, the lobby is asked, and the coroutine waits
 * for the outcome before it checks attestation and hands over. The command, with its reply
 * channel, moves along with the hand-over, so errors are answered here only before that point.
 */
#include "lobby_session/connection_request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lobby_session/offer_answers.hpp"
#include "lobby_session/session_loop.hpp"
#include "platform/core/console.hpp"
#include "tx_db/blocked_peers.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace console = platform::core::console;

namespace {

asio::awaitable<void> reply_error(const ProxyCommand& command, std::string text) {
  auto item = ProxyReplyItem::error(std::move(text));
  (void)co_await command.reply.send(std::move(item));
}

// Waits for the slot at most `bound`; none when the time ran out.
asio::awaitable<std::optional<std::pair<boost::system::error_code, ConnectOutcome>>> wait_for_slot(
    std::shared_ptr<ConnectSlot> slot, std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  // The first side to finish cancels the other. as_tuple turns a closed channel into a normal
  // result; as an exception it would not count as success for the || operator, and the wait would
  // go on until the timer fired.
  auto outcome = co_await (slot->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 is the timer, index 0 the slot.
  if (outcome.index() == 1) co_return std::nullopt;
  auto [ec, value] = std::move(std::get<0>(outcome));
  co_return std::make_pair(ec, std::move(value));
}

// Returns success when there are no direct sessions, because the requester has then already had
// its error on the reply channel. An error result is left for the caller to print.
asio::awaitable<Result<void>> hand_over(std::shared_ptr<LobbySession> session, ProxyCommand command,
                                        std::string peer_id, std::optional<std::string> connect_req_id,
                                        std::uint64_t flags) {
  if (!session->direct_sessions) {
    std::string text = "Direct sessions are not available on this peer";
    co_await reply_error(command, std::move(text));
    co_return Result<void>();
  }
  auto sending = session->direct_sessions->send_proxy_request(std::move(command), std::move(peer_id),
                                                              std::move(connect_req_id), flags);
  co_return co_await std::move(sending);
}

}  // namespace

asio::awaitable<void> request_provider_connection(std::shared_ptr<LobbySession> session,
                                                  ProxyCommand command) {
  if (command.cluster_id && command.cluster_id->str() != session->cluster_id) co_return;
  Result<void> handed;
  // A provider this peer already holds an open session with for the model
  // serves the request there: the lobby's round trip is asked only for a new session.
  bool reusing = false;
  // Only a command without a peer of its own looks for an open session; a peer named by the
  // requester is kept as it is.
  if (!command.peer_id && session->direct_sessions) {
    if (auto provider = session->direct_sessions->open_provider_for(command.model)) {
      command.peer_id.emplace(*provider);
      reusing = true;
    }
  }
  // Covers a named peer as well as a reused one, so an open session does not get round the block
  // list.
  if (command.peer_id) {
    std::string target = command.peer_id->str();
    std::string looked_up = target;
    auto blocked = co_await tx_db_is_peer_blocked(session->context->tx_db, std::move(looked_up));
    if (blocked && *blocked) {
      std::string text = "Peer " + target + " is blocked";
      co_await reply_error(command, std::move(text));
      co_return;
    }
    // The reused session may have closed during the look-up: then the
    // request asks the lobby as for a new session.
    if (reusing && session->direct_sessions->open_provider_for(command.model) != target)
      command.peer_id.reset();
  }
  // No approval was asked for on this path, so there is no connect request id to offer a new
  // session with and no flags to pass on: hence nullopt and 0.
  if (command.peer_id) {
    std::string target = command.peer_id->str();
    std::optional<std::string> no_approval;
    handed = co_await hand_over(session, std::move(command), std::move(target), std::move(no_approval), 0);
  } else {
    console::out("🔗 Requesting provider approval for model: " + command.model);
    const std::string req_id = next_connect_request_id();
    auto slot = std::make_shared<ConnectSlot>(co_await asio::this_coro::executor, 1);
    // Registered before the request is sent, so that an answer arriving during the send finds its
    // slot. The capacity of 1 lets that answer wait in the slot until this coroutine receives it.
    session->connect_waiters.with([&](auto& waiters) { waiters[req_id] = slot; });
    // A failed send and a timeout end the wait without an outcome; the slot must then leave the
    // table, or it would stay under an id for which nobody waits.
    auto forget_waiter = [&] {
      session->connect_waiters.with([&](auto& waiters) { waiters.erase(req_id); });
    };
    const ProtocolMessage ask{ProtocolMessage::RequestPeerConnect{req_id, command.model}};
    if (auto sent = co_await send_lobby_message(*session, ask); !sent) {
      forget_waiter();
      std::string text = sent.error();
      co_await reply_error(command, std::move(text));
      co_return;
    }
    auto waited = co_await wait_for_slot(slot, session->context->connect_approval_bound);
    if (!waited) {
      forget_waiter();
      std::string text = "Timed out waiting for provider approval";
      co_await reply_error(command, std::move(text));
      co_return;
    }
    // An error code means that the slot was closed without an outcome, which differs from an
    // outcome that carries the reason of a refusal.
    if (waited->first) {
      std::string text = "Connection approval channel closed";
      co_await reply_error(command, std::move(text));
      co_return;
    }
    ConnectOutcome& outcome = waited->second;
    if (!outcome) {
      std::string text = outcome.error();
      co_await reply_error(command, std::move(text));
      co_return;
    }
    // The lobby may write the model's name its own way (a tag added, another
    // letter case). The provider keeps what it approved for this peer and
    // this id, and refuses any other model on the session: its check decides.
    if (!outcome->model.empty() && outcome->model != command.model) {
      console::err("⚠️ Provider approval names model " + outcome->model + " for the request of " +
                   command.model + "; going on (the provider checks the model it approved)");
    }
    console::out("✅ Provider approved connection: " + outcome->provider_peer);
    const bool unattested_ok =
        session->context->config->read([](const ClientConfig& c) { return c.allow_unattested_peers; });
    // Only bit 0 decides: flags of 3 pass (3 & 1 = 1), while flags of 2 are refused (2 & 1 = 0)
    // unless the configuration allows unattested peers. The check comes before the flags are
    // recorded and before anything is offered.
    if (!unattested_ok && (outcome->attestation_flags & kAttestedBuild) == 0) {
      std::string text = "Provider is not attested";
      co_await reply_error(command, std::move(text));
      co_return;
    }
    session->peer_attestation.with(
        [&](auto& table) { table[outcome->provider_peer] = outcome->attestation_flags; });
    // The id of the approved request travels with the offer: the provider's allowance is found
    // under requester and id together, so a fresh id would not match.
    std::optional<std::string> approval = req_id;
    handed = co_await hand_over(session, std::move(command), outcome->provider_peer, std::move(approval),
                                outcome->attestation_flags);
  }
  // The command has been moved away by now, so a failure can only be printed here.
  if (!handed) console::out("❌ Error handling proxy command: " + handed.error());
}

}  // namespace zurera
