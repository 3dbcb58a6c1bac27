/*
 * Serves the stored chat sessions. Each handler awaits the store and answers with a view of what
 * it returned, or with 500 and the store's reason when it fails. Handlers that take a body read it
 * first, so a refused body never touches the store. An unknown id is a 404 for reading and
 * deleting, whereas saving creates the session under that id. Saving also runs chat_title, which
 * replaces a default or blank title with one drawn from the conversation.
 */
#include "api/chat_session_routes.hpp"

#include "api/body_reading.hpp"
#include "api/client_bodies.hpp"
#include "api/client_views.hpp"
#include "api/dashboard.hpp"
#include "platform/core/text.hpp"
#include "platform/json/uuid.hpp"
#include "tx_db/chat_sessions.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::core::is_blank;
using platform::core::trim_unicode;

namespace {

// The first `count` characters; a byte that starts no valid character counts as one.
std::string_view first_characters(std::string_view text, std::size_t count, bool& cut) {
  // Advances by characters rather than bytes, so the cut does not split a multi-byte letter. Text
  // with exactly `count` characters ends with `at` at its size, and `cut` stays false.
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    const std::size_t length = platform::core::utf8_char_length(text.substr(at));
    at += length == 0 ? 1 : length;
  }
  cut = at < text.size();
  return text.substr(0, at);
}

}  // namespace

std::string chat_title(const std::string& candidate, const std::vector<ChatMessage>& messages) {
  // The default title counts as no title, even when the client sent it on purpose.
  if (!is_blank(candidate) && candidate != kDefaultChatTitle) return candidate;
  for (const ChatMessage& message : messages) {
    if (message.role != "user") continue;
    const std::string_view content = trim_unicode(message.content);
    // Only the first user message is considered. If it is blank, the search ends and the default
    // title is used, even when a later user message has text.
    if (content.empty()) break;
    bool cut = false;
    std::string title(first_characters(content, kDerivedTitleLength, cut));
    // The ellipsis comes on top of the limit: a message of 60 characters gives a title of 48 plus
    // the ellipsis.
    if (cut) title += "\u2026";
    return title;
  }
  return std::string(kDefaultChatTitle);
}

asio::awaitable<http::Response> handle_list_chat_sessions(std::shared_ptr<ClientApiContext> context,
                                                          http::Request&) {
  auto sessions = co_await tx_db_list_chat_sessions(context->tx_db);
  if (!sessions) co_return plain_error_response(500, sessions.error());
  co_return view_reply(ChatSessionList{std::move(*sessions)});
}

asio::awaitable<http::Response> handle_create_chat_session(std::shared_ptr<ClientApiContext> context,
                                                           http::Request& request) {
  auto body = read_json_body<CreateChatSessionBody>(request);
  if (!body) co_return body.error().response();
  // There are no messages to draw a title from yet, so a missing or blank one becomes the default,
  // which a later save can replace.
  std::string title = body->title && !is_blank(*body->title) ? *body->title : std::string(kDefaultChatTitle);
  // The server picks the id. The last argument is empty because a new session has no earlier
  // creation time to carry over.
  auto saved = co_await tx_db_save_chat_session(context->tx_db, platform::json::Uuid::random_v4().to_string(),
                                                std::move(title), body->model.value_or(""),
                                                std::vector<ChatMessage>(), std::nullopt);
  if (!saved) co_return plain_error_response(500, saved.error());
  co_return view_reply(*saved);
}

asio::awaitable<http::Response> handle_get_chat_session(std::shared_ptr<ClientApiContext> context,
                                                        http::Request& request) {
  auto session = co_await tx_db_get_chat_session(context->tx_db, std::string(request.param("id")));
  // Two layers: the outer result fails when the store does, while an empty inner value means that
  // no session has this id.
  if (!session) co_return plain_error_response(500, session.error());
  if (!*session) co_return plain_error_response(404, std::string(kChatSessionNotFound));
  co_return view_reply(**session);
}

asio::awaitable<http::Response> handle_put_chat_session(std::shared_ptr<ClientApiContext> context,
                                                        http::Request& request) {
  auto body = read_json_body<PutChatSessionBody>(request);
  if (!body) co_return body.error().response();
  const std::string id(request.param("id"));
  auto stored = co_await tx_db_get_chat_session(context->tx_db, id);
  if (!stored) co_return plain_error_response(500, stored.error());

  // A session not stored yet is created under the path's id.
  ChatSessionView current;
  // For a session not stored yet this stands in as its current title, so chat_title derives one
  // from the messages if the body gives none.
  current.title = kDefaultChatTitle;
  std::optional<std::uint64_t> created;
  if (*stored) {
    current = std::move(**stored);
    // Handed back to the store on saving so that an existing session keeps its creation time; it
    // stays empty for a new one.
    created = current.created_at_unix;
  }
  // Without "messages" the stored conversation stays; an empty list empties it.
  std::vector<ChatMessage> messages =
      body->messages.given ? std::move(body->messages.items) : current.messages;
  // Must run before the messages are moved into the save below. A title in the body wins over the
  // stored one, but a blank one leads to a derived title, not back to the stored one. With a
  // stored "New chat" and a first user message "Hello", the session is saved as "Hello".
  const std::string title = chat_title(body->title.value_or(current.title), messages);
  // An empty model counts as not given, so a save can change the stored model but not clear it.
  std::string model = body->model && !body->model->empty() ? *body->model : current.model;
  auto saved = co_await tx_db_save_chat_session(context->tx_db, id, title, std::move(model),
                                                std::move(messages), created);
  if (!saved) co_return plain_error_response(500, saved.error());
  co_return view_reply(*saved);
}

asio::awaitable<http::Response> handle_delete_chat_session(std::shared_ptr<ClientApiContext> context,
                                                           http::Request& request) {
  auto removed = co_await tx_db_delete_chat_session(context->tx_db, std::string(request.param("id")));
  if (!removed) co_return plain_error_response(500, removed.error());
  // Deleting the same session a second time therefore answers 404, not 204.
  if (!*removed) co_return plain_error_response(404, std::string(kChatSessionNotFound));
  co_return http::Response::empty(204);
}

}  // namespace zurera
