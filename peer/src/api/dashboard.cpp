#include "api/dashboard.hpp"

#include <nlohmann/json.hpp>

#include "platform/core/console.hpp"

namespace zurera {

namespace http = platform::http;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogoSvg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="-256 -256 512 512" width="512" height="512">
<defs><radialGradient id="dot"><stop offset="0" stop-color="#34d399"/><stop offset="1" stop-color="rgb(0,255,0)" stop-opacity="0.95"/></radialGradient></defs>
<path d="M0 0L160 -90L150 120L0 0L-170 -60L-120 150L0 0L20 -200" fill="none" stroke="#34d399" stroke-opacity="0.88" stroke-width="2" stroke-linecap="round"/>
<g fill="url(#dot)"><circle r="14"/><circle cx="160" cy="-90" r="9"/><circle cx="150" cy="120" r="9"/><circle cx="-170" cy="-60" r="9"/><circle cx="-120" cy="150" r="9"/><circle cx="20" cy="-200" r="9"/></g>
</svg>
)svg";

}  // namespace

std::string_view dashboard_document() { return dashboard_page_html(); }
std::string_view dashboard_policy() { return dashboard_page_csp(); }
std::string_view logo_svg() { return kLogoSvg; }

http::Response html_response(std::string_view text) { return http::Response::text(200, std::string(text), kTextHtml); }

asio::awaitable<http::Response> serve_dashboard(http::Request&) {
  auto response = html_response(dashboard_document());
  response.headers.set("Content-Security-Policy", std::string(dashboard_policy()));
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("Referrer-Policy", "no-referrer");
  co_return response;
}

asio::awaitable<http::Response> serve_logo_svg(http::Request&) {
  co_return http::Response::text(200, std::string(kLogoSvg), kImageSvg);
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

http::Response response_build_error() { return http::Response::text(500, "failed to parse header value"); }

}  // namespace zurera
