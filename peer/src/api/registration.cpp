/*
 * Turns a register request into a saved identity, a first cluster and, once setup is complete, a
 * started network. handle_register waits for its turn, learns the lobby's mode, has
 * plan_registration check the body against it and registers the peer. join_initial_cluster then
 * makes two separate commits, the identity before the cluster join and the membership after it,
 * and updates the shared state to match. Beta signup uses the same lobby address and HTTP client
 * but changes no local state.
 */
#include "api/registration.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "api/body_reading.hpp"
#include "api/client_views.hpp"
#include "api/config_commit.hpp"
#include "api/dashboard.hpp"
#include "api/registration_turn.hpp"
#include "config/client_config_env.hpp"
#include "config/client_config_file.hpp"
#include "config/lobby_url.hpp"
#include "config/membership_ops.hpp"
#include "lobby/lobby_calls.hpp"
#include "lobby/lobby_reply.hpp"
#include "lobby/lobby_transport.hpp"
#include "lobby/peer_registration.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"
#include "platform/runtime/run_blocking.hpp"
#include "tx_db/server_secrets.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;
namespace console = platform::core::console;
using platform::core::is_blank;
using platform::core::trim_unicode;

namespace {

// The least time a registration is given after the lobby's configuration
// was asked; with less left, a failed configuration call ends the request.
constexpr std::chrono::milliseconds kRegistrationLeastTime{1000};

}  // namespace

// An exact, case-sensitive match: any other mode, an empty one included, counts as open.
bool controlled_registration_mode(std::string_view mode) {
  return mode == "register" || mode == "invitation" || mode == "invite_only";
}

namespace {

// Absent and whitespace-only text both become none, so callers have one case to test; " ops "
// becomes "ops".
std::optional<std::string> trimmed_unless_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim_unicode(*text));
}

// Fills the plan only after both values have passed, so a failure leaves it as it was. The name is
// checked first: with both missing, the error is about the name.
Result<void> require_service_credentials(const RegisterBody& body, RegistrationPlan& plan) {
  auto name = trimmed_unless_blank(body.service_name);
  if (!name) return fail("service name required");
  auto password = trimmed_unless_blank(body.service_password);
  if (!password) return fail("service password required");
  plan.service_name = std::move(*name);
  plan.service_password = std::move(*password);
  return {};
}

}  // namespace

// The controlled path leaves create_new_service false and looks at neither the terms nor the
// contact email; the open path asks for those only when a new service is to be created. The order
// of the checks decides which error a body with several gaps gets.
Result<RegistrationPlan> plan_registration(const RegisterBody& body, bool controlled) {
  RegistrationPlan plan;
  if (controlled) {
    if (auto checked = require_service_credentials(body, plan); !checked) return fail(checked.error());
    plan.peer_id = trimmed_unless_blank(body.peer_id);
    return plan;
  }
  // Either flag marks the service as existing. With both false the body must also accept the terms
  // and give a contact email; with registered true and has_existing_service false, a name and
  // password are enough.
  plan.create_new_service = !body.has_existing_service && !body.registered;
  if (plan.create_new_service && !body.terms_accepted) return fail("terms acceptance required");
  if (auto checked = require_service_credentials(body, plan); !checked) return fail(checked.error());
  if (plan.create_new_service) {
    plan.contact_email = trimmed_unless_blank(body.contact_email);
    if (!plan.contact_email) return fail("contact email required");
  }
  // Passed on as received: the lobby call reads it as a UUID or sends none.
  if (body.peer_id && !is_blank(*body.peer_id)) plan.peer_id = body.peer_id;
  return plan;
}

namespace {

http::Response save_failed(const std::string& error) {
  return plain_error_response(500, error);
}

// Secrets of the attached servers were sealed under the old identity; they
// follow the new one so they stay readable.
asio::awaitable<void> rekey_server_secrets(const ClientApiContext& context, const ClientConfig& before,
                                           const ClientConfig& after) {
  if (before.peer_id == after.peer_id && before.service_id == after.service_id) co_return;
  auto moved = co_await tx_db_reencrypt_server_secrets(context.tx_db, before.peer_id, before.service_id,
                                                       after.peer_id, after.service_id);
  // Only logged, because the new identity is already saved by now and the registration goes on.
  if (!moved)
    console::err("⚠️ Stored server secrets could not follow the new identity: " + moved.error());
}

// Everything after a successful lobby registration.
asio::awaitable<http::Response> join_initial_cluster(const ClientApiContext& context,
                                                     const RegisterPeerResponse& reply,
                                                     const RegisterBody& body, bool created_new_service) {
  // 1. The identity, with the lobby address in use.
  const ClientConfig before = context.config->snapshot();
  const auto take_identity = [&](ClientConfig& config) {
    apply_registration_result(config, reply);
    // Written in the same commit as the identity, so the file does not pair new ids with the
    // address of another lobby.
    config.lobby_host = context.lobby_host;
    return true;
  };
  auto identity = co_await commit_config(context, take_identity);
  if (!identity) co_return save_failed(identity.error());
  // This refers into what identity holds, so identity has to stay alive for as long as registered
  // is used, across the awaits as well.
  const ClientConfig& registered = **identity;
  co_await rekey_server_secrets(context, before, registered);
  context.peer_state->with([&](PeerStateRecord& peer) {
    // The shared state keeps plain strings, so a missing id becomes an empty one. The balance
    // below comes from the lobby's reply, not from the configuration.
    peer.peer_id = registered.peer_id.value_or("");
    peer.service_id = registered.service_id.value_or("");
    peer.credit_balance = reply.credit_balance;
  });

  // 2. ICE servers, when the lobby gave some.
  if (reply.ice_servers && !reply.ice_servers->empty()) context.ice_servers->set(*reply.ice_servers);

  // 3. The first cluster.
  std::string cluster_name =
      body.cluster_name ? std::string(trim_unicode(*body.cluster_name)) : std::string();
  if (cluster_name.empty()) cluster_name = kDefaultClusterName;
  auto joined = co_await join_cluster_via_lobby(context.http, context.lobby_host, cluster_name, std::nullopt);
  // The identity committed in step 1 stays when the join fails; the membership, the setup flag and
  // the network start are not reached.
  if (!joined) co_return upstream_error_response("Cluster join failed", joined.error());

  // 4. The membership and the setup flag, saved together.
  const auto take_membership = [&](ClientConfig& config) {
    upsert_cluster_membership(config, cluster_membership_from_lobby(*joined, std::string()));
    config.cluster = cluster_name;
    // Worked out after the upsert and inside the same change, so the new membership counts. A peer
    // without an attached LLM server gets false here: it still receives a successful reply, but
    // its network is not started below.
    config.setup_complete =
        config.peer_id && config.service_id && !config.clusters.empty() && has_attached_llm_server(config);
    return true;
  };
  auto committed = co_await commit_config(context, take_membership);
  if (!committed) co_return save_failed(committed.error());
  notify_managers(ManagerResync{.cluster = context.resync.cluster, .swarm = nullptr});

  // 5. The shared flag follows the saved one; a set-up peer starts its network.
  const bool complete = (*committed)->setup_complete;
  // Stored before start_network is called, so that whatever starts there already reads the new
  // value.
  context.setup_complete->store(complete);
  if (complete && context.start_network) context.start_network();

  co_return view_reply(RegisterResult{.peer_id = reply.peer_id.to_string(),
                                      .service_id = reply.service_id.to_string(),
                                      .service_name = reply.service_name,
                                      .credit_balance = reply.credit_balance,
                                      .created_new_service = created_new_service});
}

}  // namespace

asio::awaitable<http::Response> handle_register(std::shared_ptr<ClientApiContext> context,
                                                http::Request& request) {
  auto body = read_json_body<RegisterBody>(request);
  if (!body) co_return body.error().response();

  // The turn lives in this coroutine's frame until the reply is ready, the cluster join included,
  // so a second registration cannot mix its commits with this one's.
  auto turn = co_await context->registration_turn->take(kRegistrationTurnBound);
  if (!turn) co_return plain_error_response(503, std::string(kRegistrationBusyText));

  // An identity the lobby gives must be kept: a file that cannot be saved is
  // refused before the lobby hears of this peer.
  auto savable = co_await platform::runtime::run_blocking(context->blocking, check_client_config_savable);
  if (!savable) co_return plain_error_response(500, savable.error());

  // The lobby's configuration and the registration share one lobby time-out:
  // a lobby that let the first call wait it out gets no second one.
  const auto budget = context->http.options().total_timeout;
  const auto started = std::chrono::steady_clock::now();
  bool controlled = false;
  auto mode = co_await fetch_lobby_config(context->http, context->lobby_host);
  // With a budget of 30000 ms and a call that took 12000, 18000 are left for the registration.
  // With 400 left, a failed call ends the request, while a successful one goes on and the
  // registration is given 1000. The value can also fall below zero, which std::max covers further
  // down.
  const auto left = budget - std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started);
  if (mode) {
    controlled = controlled_registration_mode(mode->peer_registration);
  } else if (left < kRegistrationLeastTime) {
    co_return upstream_error_response("Peer registration failed", mode.error());
  } else {
    // controlled is still false here, so the body is held to the checks of the open path.
    console::err("⚠️ Lobby config unavailable, using registration defaults: " + mode.error());
  }
  // The body can be judged only now, because the mode decides which fields it must have.
  auto plan = plan_registration(*body, controlled);
  if (!plan) co_return plain_error_response(400, plan.error());

  PeerRegistrationInputs inputs{.lobby_address = context->lobby_host,
                                .peer_id = plan->peer_id,
                                .service_name = plan->service_name,
                                .service_password = plan->service_password,
                                .contact_email = plan->contact_email,
                                .create_new_service = plan->create_new_service,
                                .timeout = std::max(left, kRegistrationLeastTime)};
  auto registered = co_await register_peer_with_lobby(context->http, context->tx_db, std::move(inputs));
  if (!registered) co_return upstream_error_response("Peer registration failed", registered.error());
  co_return co_await join_initial_cluster(*context, *registered, *body, plan->create_new_service);
}

asio::awaitable<http::Response> handle_beta_signup(std::shared_ptr<ClientApiContext> context,
                                                   http::Request& request) {
  auto body = read_json_body<BetaSignupBody>(request);
  if (!body) co_return body.error().response();
  if (!body->terms_accepted) co_return plain_error_response(400, "terms acceptance required");

  // Written member by member: the lobby reads them in this order.
  nlohmann::ordered_json signup;
  signup["email"] = std::string(trim_unicode(body->email));
  signup["service_name"] = std::string(trim_unicode(body->service_name));
  signup["service_password"] = std::string(trim_unicode(body->service_password));
  // Constant, because a body without acceptance was refused above.
  signup["terms_accepted"] = true;

  http::ClientRequest call;
  call.method = "POST";
  call.url = lobby_http_url(context->lobby_host, "/api/beta/signup");
  call.headers.set("Content-Type", "application/json");
  // Invalid UTF-8 in a field is written as the replacement character; the default strict handler
  // would make dump throw.
  call.body = signup.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  warn_if_plain_lobby(call.url);
  auto reply = co_await context->http.send(std::move(call));
  if (!reply) co_return plain_error_response(502, reply.error());
  // Both kinds of failure answer 502: without a reply the text is the error of the send, and with
  // a refusal it carries the lobby's status and body.
  if (!reply->ok()) {
    co_return plain_error_response(
        502, "Beta signup failed (" + http_status_text(reply->status) + "): " + reply_body_text(*reply));
  }
  co_return view_reply(StatusMessage{.status = "pending", .message = std::string(kBetaPendingMessage)});
}

}  // namespace zurera
