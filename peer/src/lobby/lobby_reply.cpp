/*
 * Turns lobby replies and client errors into text for messages. A reply body goes through charset
 * detection and then one of two conversions, and both give UTF-8. Status text comes from a fixed
 * table, and the unreachable message is put together from the client's error, with a hint added
 * when the lobby connected but stayed silent. The functions share no state and can be called in
 * any order.
 */
#include "lobby/lobby_reply.hpp"

#include "platform/core/case_mapping.hpp"
#include "platform/core/text.hpp"
#include "platform/http/url.hpp"

namespace zurera {

namespace {

// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string charset_of(std::string_view content_type) {
  // Lower-casing the whole value makes both the parameter name and the charset name
  // case-insensitive: text/plain; Charset="Latin1"; x=1 gives latin1.
  const std::string lower = platform::core::ascii_lower(content_type);
  const auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  // 8 is the length of "charset=".
  std::string value = lower.substr(at + 8);
  // Without a semicolon find returns npos, and substr then keeps the whole rest.
  value = value.substr(0, value.find(';'));
  value = std::string(platform::core::trim_unicode(value));
  // Trimming comes first, so that quotes followed by a space are still found at the ends. The size
  // test keeps a lone quote from matching as both front and back, which would make size - 2 wrap
  // around.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

// Each Latin-1 byte is the code point of the same number, so one byte becomes one or two UTF-8
// bytes. For 0xE9 the top two bits give 0xC3 and the low six give 0xA9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // unsigned char matters: with a signed char, bytes from 0x80 up would be negative, pass the test
  // below and be copied unconverted.
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The standard reason phrases (the IANA status code registry).
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Also reached by gaps inside the known ranges, such as 306, so every number gets a text.
    default:
      return "<unknown status code>";
  }
}

}  // namespace

std::string http_status_text(unsigned status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

std::string reply_body_text(const platform::http::ClientResponse& reply) {
  const std::string charset = charset_of(reply.headers.get("Content-Type").value_or(""));
  // US-ASCII shares the Latin-1 path, so stray bytes from 0x80 up become Latin-1 characters. Any
  // other charset name, known or not, is read as UTF-8 like a missing one.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii")
    return latin1_to_utf8(reply.body);
  return platform::core::lossy_utf8(reply.body);
}

std::string decode_error_text(std::string_view reader_error) {
  return "error decoding response body: " + std::string(reader_error);
}

std::string map_lobby_unreachable_startup(std::string_view url, std::string_view error) {
  return "Lobby unreachable at " + std::string(url) + ": " + std::string(error);
}

std::string map_lobby_unreachable_startup(std::string_view url, const platform::http::NetError& error) {
  // The explicit view selects the text overload. The temporary string it points to lives until the
  // end of the full expression, which covers the call.
  return map_lobby_unreachable_startup(url, std::string_view(lobby_error_text(url, error)));
}

std::string lobby_error_text(std::string_view url, const platform::http::NetError& error) {
  // Only a lobby that accepted the connection and then gave no answer gets the hint; other errors
  // keep the client's text alone.
  if (!error.unanswered) return error.text();
  const auto parts = platform::http::split_url(url);
  // A URL that cannot be split is shown whole, so the message still names a place.
  const std::string where = parts ? parts->host_header : std::string(url);
  return error.text() + " — the lobby at " + where + " accepts connections but does not answer";
}

}  // namespace zurera
