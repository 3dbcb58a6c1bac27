/*
 * Registers the peer with the lobby in one POST. The body is built in two steps: first the plain
 * members from the inputs, then the public key and proof, which need the store. Only when both are
 * done is the plain-HTTP warning considered and the request sent. The reply is decoded into a
 * record, or turned into an error that keeps the lobby's status where the lobby refused.
 */
#include "lobby/peer_registration.hpp"

#include <nlohmann/json.hpp>

#include "config/lobby_url.hpp"
#include "lobby/lobby_reply.hpp"
#include "lobby/lobby_transport.hpp"
#include "lobby/peer_auth.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"
#include "platform/json/uuid.hpp"

namespace zurera {

namespace {

namespace http = platform::http;
using platform::store::Store;

// A text, or null when it is absent or white space only (sent untrimmed otherwise).
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  if (!text || platform::core::is_blank(*text)) return nullptr;
  return *text;
}

// A missing or unparsable id becomes null without an error, so registration can still go ahead as
// for a peer that has no id yet.
nlohmann::json canonical_peer_id_or_null(const std::optional<std::string>& peer_id) {
  if (!peer_id) return nullptr;
  auto uuid = platform::json::Uuid::parse(*peer_id);
  if (!uuid) return nullptr;
  return uuid->to_string();
}

// The members that need no key. nlohmann::json keeps object members in
// ascending key order, which is the order the lobby expects them in.
nlohmann::json registration_body(const PeerRegistrationInputs& inputs) {
  nlohmann::json body = nlohmann::json::object();
  body["contact_email"] = text_or_null(inputs.contact_email);
  body["create_new_service"] = inputs.create_new_service;
  body["peer_id"] = canonical_peer_id_or_null(inputs.peer_id);
  body["service_name"] = text_or_null(inputs.service_name);
  body["service_password"] = text_or_null(inputs.service_password);
  return body;
}

// Adds public_key and, for a peer id that is not blank, peer_auth. Each key
// operation is one job on the database's blocking pool; the jobs borrow the
// handle of this frame, which waits for them.
boost::asio::awaitable<Result<void>> add_key_members(const TxDb& db,
                                                     const std::optional<std::string>& peer_id,
                                                     nlohmann::json& body) {
  const TxDb* store = &db;
  auto public_key_job = [store](const Store&) { return peer_auth_public_key_hex(*store); };
  auto public_key = co_await db.jobs().run(std::move(public_key_job));
  // Without a public key the whole registration stops, unlike a failed proof further down, which
  // leaves peer_auth out and goes on.
  if (!public_key) co_return fail(std::move(public_key.error()));
  body["public_key"] = std::move(*public_key);

  if (!peer_id || platform::core::is_blank(*peer_id)) co_return Result<void>();
  // The id is copied into the job. Text that is not blank but no UUID, such as "abc", fails inside
  // the job: the body then has a null peer_id, no peer_auth, and a warning is printed.
  auto proof_job = [store, id = *peer_id](const Store&) { return sign_peer_proof(*store, id); };
  auto proof = co_await db.jobs().run(std::move(proof_job));
  if (proof) {
    body["peer_auth"] = *proof;
  } else {
    platform::core::console::err("⚠️ peer auth proof failed: " + proof.error());
  }
  co_return Result<void>();
}

}  // namespace

boost::asio::awaitable<std::expected<RegisterPeerResponse, RegistrationError>>
register_peer_with_lobby_detailed(http::Client client, TxDb db, PeerRegistrationInputs inputs) {
  using Failure = std::unexpected<RegistrationError>;
  // The same URL serves the warning, the request and the unreachable error, so all three name the
  // same address.
  const std::string url = lobby_http_url(inputs.lobby_address, "/api/peers/register");

  nlohmann::json body = registration_body(inputs);
  auto keyed = co_await add_key_members(db, inputs.peer_id, body);
  if (!keyed) co_return Failure(RegistrationError{0, std::move(keyed.error())});
  // Has to follow add_key_members, since peer_auth is present only after a proof was made. The
  // service_password member always exists by now, as null or text.
  if (body.contains("peer_auth") || !body["service_password"].is_null()) warn_if_plain_lobby(url);

  http::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.set("Content-Type", "application/json");
  // Compact output. The replace handler substitutes invalid UTF-8 in the configured texts, where
  // the default handler would throw.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = inputs.timeout;
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return Failure(RegistrationError{0, map_lobby_unreachable_startup(url, reply.error())});
  if (!reply->ok()) {
    std::string text =
        "Peer registration failed (" + http_status_text(reply->status) + "): " + reply_body_text(*reply);
    co_return Failure(RegistrationError{reply->status, std::move(text)});
  }
  auto decoded = decode_reply_body(*reply, read_register_peer_response);
  // A 2xx reply that cannot be decoded carries status 0, so rejected() is false for it: the lobby
  // did not refuse the request.
  if (!decoded) co_return Failure(RegistrationError{0, std::move(decoded.error())});
  co_return std::move(*decoded);
}

boost::asio::awaitable<Result<RegisterPeerResponse>> register_peer_with_lobby(http::Client client, TxDb db,
                                                                              PeerRegistrationInputs inputs) {
  auto registered =
      co_await register_peer_with_lobby_detailed(std::move(client), std::move(db), std::move(inputs));
  // Drops the status and keeps the text, for callers that do not need to tell a refusal from an
  // outage.
  if (!registered) co_return fail(std::move(registered.error().text));
  co_return std::move(*registered);
}

}  // namespace zurera
