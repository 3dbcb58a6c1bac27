#pragma once
// Turning a lobby reply into a value or an error text: the status as "404 Not
// Found", the body of a refusal as text, the decoding error of a 2xx body that
// is not the expected record, and the text of a lobby that cannot be reached.
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace zurera {

// "503 Service Unavailable"; a number without a standard phrase: "599 <unknown status code>".
std::string http_status_text(unsigned status);

// The body as text by the charset of its Content-Type (UTF-8 when none is
// named; ISO-8859-1 and US-ASCII are converted), invalid sequences replaced.
std::string reply_body_text(const platform::http::ClientResponse& reply);

// "error decoding response body: {reader's error}"
std::string decode_error_text(std::string_view reader_error);

// Reads a 2xx reply's body with `reader`; a failure becomes decode_error_text.
template <class Reader>
auto decode_reply_body(const platform::http::ClientResponse& reply, Reader reader)
    -> decltype(reader(reply.body)) {
  auto value = reader(reply.body);
  if (!value) return fail(decode_error_text(value.error()));
  return value;
}

// "Lobby unreachable at {url}: {client error}" (start-up calls and client API calls alike).
std::string map_lobby_unreachable_startup(std::string_view url, std::string_view error);
// The same with the client's error as lobby_error_text tells it.
std::string map_lobby_unreachable_startup(std::string_view url, const platform::http::NetError& error);

// The client's error text of a lobby call to `url`; a lobby that took the
// connection and let the time-out pass without a reply is named as such
// after it: "{client error} — the lobby at {host:port} accepts connections
// but does not answer", since it is there and the address is right.
std::string lobby_error_text(std::string_view url, const platform::http::NetError& error);

}  // namespace zurera
