#pragma once
// Checks of a request head that the parser leaves to the server: what
// HTTP/1.1 (RFC 9112) asks a server to refuse before it reads the body.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

namespace zurera::platform::http::detail {

// 0 when the head may be served; otherwise the status to answer it with, after
// which the connection closes:
//  - 400 for an HTTP/1.1 request without a Host header, or with more than one;
//  - 501 for a transfer coding other than chunked alone (the parser would
//    read "gzip, chunked" as chunked and hand the handler a compressed body).
unsigned head_refusal(const boost::beast::http::request_header<>& head);

// The reply text of a refusal above.
std::string_view refusal_text(unsigned status);

}  // namespace zurera::platform::http::detail
