#pragma once
// The registry's view of the stored LLM server secrets, read from the
// transaction store. The identity (peer_id, service_id) under which the keys
// were stored is asked for at each read, so a new registration is followed.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "llm_registry/llm_registry.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera {

using SecretIdentity = std::function<std::pair<std::optional<std::string>, std::optional<std::string>>()>;

ApiKeyLookup tx_db_api_key_lookup(TxDb db, SecretIdentity identity);
// The same read for a server's stored admin token.
ApiKeyLookup tx_db_admin_token_lookup(TxDb db, SecretIdentity identity);
SecretPresence tx_db_api_key_presence(TxDb db);
SecretPresence tx_db_admin_token_presence(TxDb db);

}  // namespace zurera
