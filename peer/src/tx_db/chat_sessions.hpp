#pragma once
// The dashboard's chat sessions: title, model and the messages as one compact
// JSON array of {"role", "content"}.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tx_db/records.hpp"
#include "tx_db/tx_db.hpp"
#include "tx_db/views.hpp"

namespace zurera {

// None when no session has the id.
boost::asio::awaitable<Result<std::optional<ChatSessionView>>> tx_db_get_chat_session(TxDb db,
                                                                                      std::string id);

// created_at_unix: the given time, else the stored one, else now; updated_at_unix: now.
// Read and written in one write transaction.
boost::asio::awaitable<Result<ChatSessionView>> tx_db_save_chat_session(
    TxDb db, std::string id, std::string title, std::string model, std::vector<ChatMessage> messages,
    std::optional<std::uint64_t> created_at_unix);

// Most recently updated first; equal times in ascending id order.
boost::asio::awaitable<Result<std::vector<ChatSessionSummary>>> tx_db_list_chat_sessions(TxDb db);

// True when the session was removed, false when none had the id.
boost::asio::awaitable<Result<bool>> tx_db_delete_chat_session(TxDb db, std::string id);

// The view of a record; messages that do not read as a list of ChatMessage give none.
ChatSessionView chat_session_view_from_record(const ChatSessionRecord& record);

}  // namespace zurera
