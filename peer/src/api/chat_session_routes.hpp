#pragma once
// The dashboard's chat sessions, kept in the store: list (newest first),
// create, read, save and delete. A saved session that still carries the
// default title takes its title from its first user message.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_context.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "tx_db/views.hpp"

namespace zurera {

inline constexpr std::string_view kDefaultChatTitle = "New chat";
inline constexpr std::string_view kChatSessionNotFound = "chat session not found";
// A title made from a message keeps this many characters, then an ellipsis.
inline constexpr std::size_t kDerivedTitleLength = 48;

// A non-blank title other than the default stays as it is; otherwise the first
// user message's trimmed content, cut to 48 characters with "…" after a cut;
// no such message, or a blank one, gives the default title.
std::string chat_title(const std::string& candidate, const std::vector<ChatMessage>& messages);

boost::asio::awaitable<platform::http::Response> handle_list_chat_sessions(
    std::shared_ptr<ClientApiContext> context, platform::http::Request& request);
boost::asio::awaitable<platform::http::Response> handle_create_chat_session(
    std::shared_ptr<ClientApiContext> context, platform::http::Request& request);
boost::asio::awaitable<platform::http::Response> handle_get_chat_session(
    std::shared_ptr<ClientApiContext> context, platform::http::Request& request);
boost::asio::awaitable<platform::http::Response> handle_put_chat_session(
    std::shared_ptr<ClientApiContext> context, platform::http::Request& request);
boost::asio::awaitable<platform::http::Response> handle_delete_chat_session(
    std::shared_ptr<ClientApiContext> context, platform::http::Request& request);

}  // namespace zurera
