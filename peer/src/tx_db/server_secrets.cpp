#include "tx_db/server_secrets.hpp"

#include "platform/core/console.hpp"
#include "tx_db/key_file.hpp"
#include "tx_db/secrets.hpp"
#include "tx_db/table_ops.hpp"

namespace zurera {

namespace {

struct Context {
  std::optional<std::string> peer_id;
  std::optional<std::string> service_id;
};

template <class R>
boost::asio::awaitable<Result<void>> set_secret(TxDb db, std::string server_id, std::string secret,
                                                Context context) {
  // Encrypted before the write transaction begins.
  auto job = [key_file = db.key_file(), server_id = std::move(server_id), secret = std::move(secret),
              context = std::move(context)](const platform::store::Store& store) -> Result<void> {
    auto file_secret = key_file->secret();
    if (!file_secret) return std::unexpected(std::move(file_secret.error()));
    auto sealed = encrypt_stored_secret(secret, *file_secret, context.peer_id, context.service_id);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    auto txn = store.begin_write();
    if (!txn) return std::unexpected(std::move(txn.error()));
    auto written =
        tx_db::upsert_record(*txn, R{server_id, std::move(sealed->nonce), std::move(sealed->ciphertext)});
    if (!written) return written;
    return txn->commit();
  };
  co_return co_await db.jobs().run(std::move(job));
}

template <class R>
boost::asio::awaitable<Result<std::optional<std::string>>> get_secret(TxDb db, std::string server_id,
                                                                      Context context) {
  auto job = [key_file = db.key_file(), server_id, context = std::move(context)](
                 const platform::store::Store& store) -> Result<std::optional<std::string>> {
    auto txn = store.begin_read();
    if (!txn) return std::unexpected(std::move(txn.error()));
    auto stored = tx_db::get_record<R>(*txn, tx_db::key_of(server_id));
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::optional<std::string>();
    auto file_secret = key_file->secret();
    if (!file_secret) return std::unexpected(std::move(file_secret.error()));
    auto plain = decrypt_stored_secret((*stored)->nonce, (*stored)->ciphertext, *file_secret, context.peer_id,
                                       context.service_id);
    if (!plain) {
      platform::core::console::err(
          "⚠️ The stored secret of LLM server " + server_id +
          " cannot be read (stored under another machine name, peer id or service id); "
          "enter it again");
      return std::unexpected(std::move(plain.error()));
    }
    return std::optional<std::string>(std::move(*plain));
  };
  co_return co_await db.jobs().run(std::move(job));
}

template <class R>
boost::asio::awaitable<Result<bool>> has_secret(TxDb db, std::string server_id) {
  auto job = [server_id = std::move(server_id)](platform::store::ReadTxn& txn) -> Result<bool> {
    auto stored = tx_db::get_record<R>(txn, tx_db::key_of(server_id));
    if (!stored) return std::unexpected(std::move(stored.error()));
    return stored->has_value();
  };
  co_return co_await db.jobs().read(std::move(job));
}

template <class R>
boost::asio::awaitable<Result<void>> delete_secret(TxDb db, std::string server_id) {
  auto job = [server_id = std::move(server_id)](platform::store::WriteTxn& txn) -> Result<void> {
    auto removed = tx_db::remove_record<R>(txn, tx_db::key_of(server_id));
    if (!removed) return std::unexpected(std::move(removed.error()));
    return {};
  };
  co_return co_await db.jobs().write(std::move(job));
}

template <class R>
Result<std::size_t> reencrypt_all(platform::store::WriteTxn& txn, const tx_db::KeyFileSecret& file_secret,
                                  const Context& from, const Context& to) {
  auto records = tx_db::list_records<R>(txn);
  if (!records) return std::unexpected(std::move(records.error()));
  std::size_t count = 0;
  for (auto& record : *records) {
    auto plain =
        decrypt_stored_secret(record.nonce, record.ciphertext, file_secret, from.peer_id, from.service_id);
    if (!plain) continue;
    auto sealed = encrypt_stored_secret(*plain, file_secret, to.peer_id, to.service_id);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    auto written = tx_db::upsert_record(
        txn, R{record.server_id, std::move(sealed->nonce), std::move(sealed->ciphertext)});
    if (!written) return std::unexpected(std::move(written.error()));
    ++count;
  }
  return count;
}

}  // namespace

boost::asio::awaitable<Result<std::size_t>> tx_db_reencrypt_server_secrets(
    TxDb db, std::optional<std::string> old_peer_id, std::optional<std::string> old_service_id,
    std::optional<std::string> new_peer_id, std::optional<std::string> new_service_id) {
  auto job = [key_file = db.key_file(), from = Context{std::move(old_peer_id), std::move(old_service_id)},
              to = Context{std::move(new_peer_id), std::move(new_service_id)}](
                 platform::store::WriteTxn& txn) -> Result<std::size_t> {
    auto file_secret = key_file->secret();
    if (!file_secret) return std::unexpected(std::move(file_secret.error()));
    auto keys = reencrypt_all<LlmServerSecretRecord>(txn, *file_secret, from, to);
    if (!keys) return keys;
    auto tokens = reencrypt_all<LlmServerAdminTokenRecord>(txn, *file_secret, from, to);
    if (!tokens) return tokens;
    return *keys + *tokens;
  };
  co_return co_await db.jobs().write(std::move(job));
}

boost::asio::awaitable<Result<void>> tx_db_set_api_key(TxDb db, std::string server_id, std::string api_key,
                                                       std::optional<std::string> peer_id,
                                                       std::optional<std::string> service_id) {
  return set_secret<LlmServerSecretRecord>(std::move(db), std::move(server_id), std::move(api_key),
                                           {std::move(peer_id), std::move(service_id)});
}

boost::asio::awaitable<Result<std::optional<std::string>>> tx_db_get_api_key(
    TxDb db, std::string server_id, std::optional<std::string> peer_id,
    std::optional<std::string> service_id) {
  return get_secret<LlmServerSecretRecord>(std::move(db), std::move(server_id),
                                           {std::move(peer_id), std::move(service_id)});
}

boost::asio::awaitable<Result<bool>> tx_db_has_api_key(TxDb db, std::string server_id) {
  return has_secret<LlmServerSecretRecord>(std::move(db), std::move(server_id));
}

boost::asio::awaitable<Result<void>> tx_db_delete_api_key(TxDb db, std::string server_id) {
  return delete_secret<LlmServerSecretRecord>(std::move(db), std::move(server_id));
}

boost::asio::awaitable<Result<void>> tx_db_set_admin_token(TxDb db, std::string server_id,
                                                           std::string admin_token,
                                                           std::optional<std::string> peer_id,
                                                           std::optional<std::string> service_id) {
  return set_secret<LlmServerAdminTokenRecord>(std::move(db), std::move(server_id), std::move(admin_token),
                                               {std::move(peer_id), std::move(service_id)});
}

boost::asio::awaitable<Result<std::optional<std::string>>> tx_db_get_admin_token(
    TxDb db, std::string server_id, std::optional<std::string> peer_id,
    std::optional<std::string> service_id) {
  return get_secret<LlmServerAdminTokenRecord>(std::move(db), std::move(server_id),
                                               {std::move(peer_id), std::move(service_id)});
}

boost::asio::awaitable<Result<bool>> tx_db_has_admin_token(TxDb db, std::string server_id) {
  return has_secret<LlmServerAdminTokenRecord>(std::move(db), std::move(server_id));
}

boost::asio::awaitable<Result<void>> tx_db_delete_admin_token(TxDb db, std::string server_id) {
  return delete_secret<LlmServerAdminTokenRecord>(std::move(db), std::move(server_id));
}

}  // namespace zurera
