#pragma once
// API keys and admin tokens of attached LLM servers, stored only encrypted
// (see secrets.hpp), one record of each kind per server id. The context texts
// are the configuration's peer_id and service_id at the time of the call; a
// secret reads back only under the same ones, on the same machine, with the
// same key file.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "tx_db/tx_db.hpp"

namespace zurera {

boost::asio::awaitable<Result<void>> tx_db_set_api_key(TxDb db, std::string server_id, std::string api_key,
                                                       std::optional<std::string> peer_id,
                                                       std::optional<std::string> service_id);
// None when nothing is stored. A record that no longer decrypts (the machine
// name, the identity or the key file changed) fails with "decrypt failed: {}"
// and a notice on stderr naming the server, so the user can enter it again.
boost::asio::awaitable<Result<std::optional<std::string>>> tx_db_get_api_key(
    TxDb db, std::string server_id, std::optional<std::string> peer_id,
    std::optional<std::string> service_id);
// Whether a record exists; nothing is decrypted.
boost::asio::awaitable<Result<bool>> tx_db_has_api_key(TxDb db, std::string server_id);
// Deleting what is not stored succeeds.
boost::asio::awaitable<Result<void>> tx_db_delete_api_key(TxDb db, std::string server_id);

boost::asio::awaitable<Result<void>> tx_db_set_admin_token(TxDb db, std::string server_id,
                                                           std::string admin_token,
                                                           std::optional<std::string> peer_id,
                                                           std::optional<std::string> service_id);
boost::asio::awaitable<Result<std::optional<std::string>>> tx_db_get_admin_token(
    TxDb db, std::string server_id, std::optional<std::string> peer_id,
    std::optional<std::string> service_id);
boost::asio::awaitable<Result<bool>> tx_db_has_admin_token(TxDb db, std::string server_id);
boost::asio::awaitable<Result<void>> tx_db_delete_admin_token(TxDb db, std::string server_id);

// When the configuration's identity changes (a new registration), the stored
// secrets written under the old peer_id and service_id are re-encrypted under
// the new ones in one write transaction, so they stay readable. Records that
// do not decrypt under the old identity are left as they are. Answers how many
// records were re-encrypted.
boost::asio::awaitable<Result<std::size_t>> tx_db_reencrypt_server_secrets(
    TxDb db, std::optional<std::string> old_peer_id, std::optional<std::string> old_service_id,
    std::optional<std::string> new_peer_id, std::optional<std::string> new_service_id);

}  // namespace zurera
