/*
 * Turns three kinds of client request into commands for the network side. A handler parses the
 * body, returns the parser's own error reply if that fails, fills an action and hands it over
 * without waiting for a result. Model-start actions go through queue_model_start, which picks the
 * swarm channel or the lobby sessions; connection answers go straight to the lobby sessions. A
 * success reply therefore means the command was accepted for handling, not that it was carried out
 * or even delivered.
 */
#include "api/model_request_routes.hpp"

#include <nlohmann/json.hpp>

#include "api/body_reading.hpp"
#include "api/client_views.hpp"
#include "api/dashboard.hpp"
#include "api/model_bodies.hpp"
#include "api/route_binding.hpp"
#include "lobby_session/session_keeper.hpp"
#include "platform/core/console.hpp"
#include "platform/json/uuid.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;
namespace console = platform::core::console;

namespace {

constexpr std::string_view kChannelClosed = "channel closed";

// Queues a model-start command on the side its ids name; none when queued (or
// dropped as the cluster manager drops it), else the 503 reply.
std::optional<http::Response> queue_model_start(const ClientApiContext& context, ModelStartAction action) {
  // Presence decides, not content: an empty swarm id still names the swarm side.
  if (action.swarm_id) {
    // The lambda returns the channel by value, so the send runs on a copy after with() has
    // returned and does not touch the peer record. An absent channel and a refused send give the
    // same 503.
    auto channel = context.peer_state->with([](PeerStateRecord& peer) { return peer.swarm_model_starts; });
    if (!channel || !channel->try_send(boost::system::error_code{}, std::move(action))) {
      return plain_error_response(503, std::string(kChannelClosed));
    }
    return std::nullopt;
  }
  // Reached when no swarm id is set, whether or not a cluster id is.
  if (!context.lobby_sessions) return plain_error_response(503, std::string(kChannelClosed));
  // Copied first because the action is moved into the send below, and the message still needs the
  // id afterwards.
  const std::optional<std::string> cluster = action.cluster_id;
  // The send comes first in the condition, so it runs with or without a cluster id. A failed send
  // is logged if a cluster was named and passes silently otherwise; in both cases the caller still
  // sees success.
  if (!context.lobby_sessions->send_model_start_action(std::move(action)) && cluster) {
    console::err("Not connected to cluster " + *cluster + " for model start");
  }
  return std::nullopt;
}

asio::awaitable<http::Response> request_model(std::shared_ptr<ClientApiContext> context,
                                              http::Request& request) {
  auto body = read_json_body<ModelRequestBody>(request);
  if (!body) co_return body.error().response();
  // Made here and kept in a local, since the action is moved away before the reply returns the
  // same id to the client.
  const std::string req_id = platform::json::Uuid::random_v4().to_string();
  ModelStartAction action{.kind = ModelStartAction::Kind::request,
                          .req_id = req_id,
                          .model = body->model,
                          .cluster_id = body->cluster_id,
                          .swarm_id = body->swarm_id};
  if (auto refused = queue_model_start(*context, std::move(action))) co_return std::move(*refused);
  co_return json_reply(nlohmann::json{{"req_id", req_id}}.dump());
}

asio::awaitable<http::Response> respond_model_request(std::shared_ptr<ClientApiContext> context,
                                                      http::Request& request) {
  auto body = read_json_body<ModelRespondBody>(request);
  if (!body) co_return body.error().response();
  // model stays empty: an answer refers to the earlier request by req_id, and its body carries no
  // model name.
  ModelStartAction action{.kind = ModelStartAction::Kind::respond,
                          .req_id = body->req_id,
                          .model = {},
                          .cluster_id = body->cluster_id,
                          .swarm_id = body->swarm_id,
                          .accept = body->accept};
  if (auto refused = queue_model_start(*context, std::move(action))) co_return std::move(*refused);
  co_return http::Response::empty(200);
}

asio::awaitable<http::Response> respond_connection(std::shared_ptr<ClientApiContext> context,
                                                   http::Request& request) {
  auto body = read_json_body<ConnectionRespondBody>(request);
  if (!body) co_return body.error().response();
  if (!context->lobby_sessions) co_return plain_error_response(503, std::string(kChannelClosed));
  ConnectionAction action{.req_id = body->req_id, .accept = body->accept, .cluster_id = body->cluster_id};
  // The action holds copies of the body's fields, so body->cluster_id is still intact for the
  // message after the move.
  if (!context->lobby_sessions->send_connection_action(std::move(action)) && body->cluster_id) {
    console::err("Not connected to cluster " + *body->cluster_id + " for connection respond");
  }
  co_return http::Response::empty(200);
}

}  // namespace

void add_model_request_routes(http::Router& router, const std::shared_ptr<ClientApiContext>& context) {
  router.post("/api/client/models/request", bind_api(context, request_model));
  router.post("/api/client/models/respond", bind_api(context, respond_model_request));
  router.post("/api/client/connection/respond", bind_api(context, respond_connection));
}

}  // namespace zurera
