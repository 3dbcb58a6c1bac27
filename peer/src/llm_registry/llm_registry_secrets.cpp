/*
 * Adapts the transaction store's secret queries to the callables that the registry keeps as
 * services. Each factory moves the store handle into a lambda coroutine, which passes the server
 * id on and returns the store's result as it came, errors included. The presence variants need no
 * identity and yield just a bool.
 */
#include "llm_registry/llm_registry_secrets.hpp"

#include "tx_db/server_secrets.hpp"

namespace zurera {

ApiKeyLookup tx_db_api_key_lookup(TxDb db, SecretIdentity identity) {
  // The captures live in the closure and not in the coroutine frame, so the returned callable must
  // outlive the awaitables it hands out.
  return [db = std::move(db), identity = std::move(identity)](
             std::string server_id) -> boost::asio::awaitable<Result<std::optional<std::string>>> {
    // Calling an empty std::function would throw; without an identity both ids reach the store as
    // nullopt.
    auto [peer_id, service_id] =
        identity ? identity() : std::pair<std::optional<std::string>, std::optional<std::string>>{};
    co_return co_await tx_db_get_api_key(db, std::move(server_id), std::move(peer_id), std::move(service_id));
  };
}

ApiKeyLookup tx_db_admin_token_lookup(TxDb db, SecretIdentity identity) {
  return [db = std::move(db), identity = std::move(identity)](
             std::string server_id) -> boost::asio::awaitable<Result<std::optional<std::string>>> {
    auto [peer_id, service_id] =
        identity ? identity() : std::pair<std::optional<std::string>, std::optional<std::string>>{};
    co_return co_await tx_db_get_admin_token(db, std::move(server_id), std::move(peer_id),
                                             std::move(service_id));
  };
}

SecretPresence tx_db_api_key_presence(TxDb db) {
  return [db = std::move(db)](std::string server_id) -> boost::asio::awaitable<Result<bool>> {
    co_return co_await tx_db_has_api_key(db, std::move(server_id));
  };
}

SecretPresence tx_db_admin_token_presence(TxDb db) {
  return [db = std::move(db)](std::string server_id) -> boost::asio::awaitable<Result<bool>> {
    co_return co_await tx_db_has_admin_token(db, std::move(server_id));
  };
}

}  // namespace zurera
