#pragma once
// Registering the peer with the lobby: one POST /api/peers/register carrying
// the peer auth public key, a signed proof over the current peer id (when
// there is one) and the service account to join or create. The configuration
// is not touched: the caller keeps what it wants of the reply.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "lobby_records.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

struct PeerRegistrationInputs {
  std::string lobby_address;            // as configured; the URL comes from lobby_http_url
  std::optional<std::string> peer_id;   // any UUID form; sent canonical, or null when it does not parse
  std::optional<std::string> service_name;
  std::optional<std::string> service_password;
  std::optional<std::string> contact_email;
  bool create_new_service = false;
};

// Errors: the key's or the store's error (nothing sent), "Lobby unreachable at
// {url}: {client error}", "Peer registration failed ({status}): {body}", or the
// decoding error of a 2xx body. A proof that cannot be made is only a warning
// ("⚠️ peer auth proof failed: {}" on standard error). The key operations run
// as jobs on the database's blocking pool.
boost::asio::awaitable<Result<RegisterPeerResponse>> register_peer_with_lobby(platform::http::Client client, TxDb db,
                                                                              PeerRegistrationInputs inputs);

}  // namespace zurera
