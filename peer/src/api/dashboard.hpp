#pragma once
// The dashboard document at / (sent with a Content-Security-Policy that allows
// no outside origin) and its logo at /assets/logo.svg, both constant texts
// built into the program, and the reply forms the client API shares for
// its errors.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace zurera {

inline constexpr std::string_view kTextHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kImageSvg = "image/svg+xml";

std::string_view dashboard_document();
// The page's Content-Security-Policy: its own inline scripts by hash, requests
// to its own origin only.
std::string_view dashboard_policy();

// Defined by the page assembled at build time (peer/ui), or by its placeholder.
std::string_view dashboard_page_html();
std::string_view dashboard_page_csp();
// Defined by the source made from peer/ui/logo.svg.
std::string_view logo_svg();

platform::http::Response html_response(std::string_view text);
boost::asio::awaitable<platform::http::Response> serve_dashboard(platform::http::Request& request);
boost::asio::awaitable<platform::http::Response> serve_logo_svg(platform::http::Request& request);

// A plain-text error reply: the status and exactly the text.
platform::http::Response plain_error_response(unsigned status, std::string text);

// A lobby call of a client API route failed: prints "❌ <context>: <error>" to
// stderr and replies 502 with {"error":"<context>: <error>"} as plain text.
platform::http::Response upstream_error_response(std::string_view context, std::string_view error);

// 500 for a reply whose header could not be formed.
platform::http::Response response_build_error();

}  // namespace zurera
