#pragma once
// Registering the peer with the lobby: one POST /api/peers/register carrying
// the peer auth public key, a signed proof over the current peer id (when
// there is one) and the service account to join or create. The configuration
// is not touched: the caller keeps what it wants of the reply.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "lobby/lobby_records.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

struct PeerRegistrationInputs {
  std::string lobby_address;           // as configured; the URL comes from lobby_http_url
  std::optional<std::string> peer_id;  // any UUID form; sent canonical, or null when it does not parse
  std::optional<std::string> service_name;
  std::optional<std::string> service_password;
  std::optional<std::string> contact_email;
  bool create_new_service = false;
  // Replaces the client's total time-out for the call; none: the client's.
  std::optional<std::chrono::milliseconds> timeout;
};

// A failed registration: the lobby's HTTP status when it answered outside
// 2xx (0 when it did not answer or nothing was sent), and the error text.
struct RegistrationError {
  unsigned status = 0;
  std::string text;
  // The lobby refused the request itself (a 4xx other than a time-out or a
  // rate limit), as opposed to being unreachable, failing or overloaded.
  bool rejected() const { return status >= 400 && status < 500 && status != 408 && status != 429; }
};

// As register_peer_with_lobby, with the lobby's status kept in the error.
boost::asio::awaitable<std::expected<RegisterPeerResponse, RegistrationError>>
register_peer_with_lobby_detailed(platform::http::Client client, TxDb db, PeerRegistrationInputs inputs);

// Errors: the key's or the store's error (nothing sent), "Lobby unreachable at
// {url}: {client error}", "Peer registration failed ({status}): {body}", or the
// decoding error of a 2xx body. A proof that cannot be made is only a warning
// ("⚠️ peer auth proof failed: {}" on standard error). The key operations run
// as jobs on the database's blocking pool.
boost::asio::awaitable<Result<RegisterPeerResponse>> register_peer_with_lobby(platform::http::Client client,
                                                                              TxDb db,
                                                                              PeerRegistrationInputs inputs);

}  // namespace zurera
