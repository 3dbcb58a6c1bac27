#include "tx_db/chat_sessions.hpp"

#include <algorithm>

#include "tx_db/clock.hpp"
#include "tx_db/table_ops.hpp"

namespace zurera {

namespace json = platform::json;

const json::Record<ChatMessage>& json_record(json::For<ChatMessage>) {
  static const auto record = json::Record<ChatMessage>("ChatMessage")
                                 .required("role", &ChatMessage::role)
                                 .required("content", &ChatMessage::content);
  return record;
}

namespace {

std::vector<ChatMessage> messages_of(const std::string& messages_json) {
  auto messages = json::read<std::vector<ChatMessage>>(messages_json);
  return messages ? std::move(*messages) : std::vector<ChatMessage>();
}

}  // namespace

ChatSessionView chat_session_view_from_record(const ChatSessionRecord& record) {
  return ChatSessionView{record.id,
                         record.title,
                         record.model,
                         record.created_at_unix,
                         record.updated_at_unix,
                         messages_of(record.messages_json)};
}

boost::asio::awaitable<Result<std::optional<ChatSessionView>>> tx_db_get_chat_session(TxDb db,
                                                                                      std::string id) {
  auto job = [id = std::move(id)](platform::store::ReadTxn& txn) -> Result<std::optional<ChatSessionView>> {
    auto stored = tx_db::get_record<ChatSessionRecord>(txn, tx_db::key_of(id));
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::optional<ChatSessionView>();
    return std::optional<ChatSessionView>(chat_session_view_from_record(**stored));
  };
  co_return co_await db.jobs().read(std::move(job));
}

boost::asio::awaitable<Result<ChatSessionView>> tx_db_save_chat_session(
    TxDb db, std::string id, std::string title, std::string model, std::vector<ChatMessage> messages,
    std::optional<std::uint64_t> created_at_unix) {
  ChatSessionRecord record{std::move(id),     std::move(title),     std::move(model), 0,
                           tx_db::unix_now(), json::write(messages)};
  auto job = [record = std::move(record),
              created_at_unix](platform::store::WriteTxn& txn) mutable -> Result<ChatSessionView> {
    auto stored = tx_db::get_record<ChatSessionRecord>(txn, tx_db::key_of(record.id));
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (created_at_unix) {
      record.created_at_unix = *created_at_unix;
    } else if (*stored) {
      record.created_at_unix = (*stored)->created_at_unix;
    } else {
      record.created_at_unix = record.updated_at_unix;
    }
    auto written = tx_db::upsert_record(txn, record);
    if (!written) return std::unexpected(std::move(written.error()));
    return chat_session_view_from_record(record);
  };
  co_return co_await db.jobs().write(std::move(job));
}

boost::asio::awaitable<Result<std::vector<ChatSessionSummary>>> tx_db_list_chat_sessions(TxDb db) {
  auto job = [](platform::store::ReadTxn& txn) { return tx_db::list_records<ChatSessionRecord>(txn); };
  auto records = co_await db.jobs().read(std::move(job));
  if (!records) co_return std::unexpected(std::move(records.error()));
  std::vector<ChatSessionSummary> out;
  out.reserve(records->size());
  for (auto& record : *records) {
    const auto count = messages_of(record.messages_json).size();
    out.push_back({std::move(record.id), std::move(record.title), std::move(record.model),
                   record.created_at_unix, record.updated_at_unix, count});
  }
  std::stable_sort(out.begin(), out.end(), [](const ChatSessionSummary& a, const ChatSessionSummary& b) {
    return a.updated_at_unix > b.updated_at_unix;
  });
  co_return out;
}

boost::asio::awaitable<Result<bool>> tx_db_delete_chat_session(TxDb db, std::string id) {
  auto job = [id = std::move(id)](platform::store::WriteTxn& txn) {
    return tx_db::remove_record<ChatSessionRecord>(txn, tx_db::key_of(id));
  };
  co_return co_await db.jobs().write(std::move(job));
}

}  // namespace zurera
