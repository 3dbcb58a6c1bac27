#include "api/dashboard.hpp"

#include <nlohmann/json.hpp>

#include "platform/core/console.hpp"

namespace zurera {

namespace http = platform::http;
namespace asio = boost::asio;

std::string_view dashboard_document() {
  return dashboard_page_html();
}
std::string_view dashboard_policy() {
  return dashboard_page_csp();
}

http::Response html_response(std::string_view text) {
  return http::Response::text(200, std::string(text), kTextHtml);
}

asio::awaitable<http::Response> serve_dashboard(http::Request&) {
  auto response = html_response(dashboard_document());
  response.headers.set("Content-Security-Policy", std::string(dashboard_policy()));
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("Referrer-Policy", "no-referrer");
  co_return response;
}

asio::awaitable<http::Response> serve_logo_svg(http::Request&) {
  co_return http::Response::text(200, std::string(logo_svg()), kImageSvg);
}

http::Response plain_error_response(unsigned status, std::string text) {
  return http::Response::text(status, std::move(text));
}

http::Response upstream_error_response(std::string_view context, std::string_view error) {
  std::string message(context);
  message += ": ";
  message += error;
  platform::core::console::err("❌ " + message);
  const nlohmann::json body = {{"error", message}};
  return http::Response::text(502, body.dump());
}

http::Response response_build_error() {
  return http::Response::text(500, "failed to parse header value");
}

}  // namespace zurera
