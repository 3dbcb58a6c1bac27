/*
 * Splits a request target into path and query, and looks up the parameters that routing stored.
 */
#include "platform/http/request.hpp"

namespace zurera::platform::http {

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

void Request::set_target(std::string new_target) {
  target = std::move(new_target);
  // A view into target, so target must stay unchanged until path and query are copied.
  std::string_view rest = target;
  // Absolute form (a proxy request): "http://host:port/path?query".
  if (const auto scheme_end = rest.find("://");
      !rest.starts_with('/') && scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  const auto mark = rest.find('?');
  has_query = mark != std::string_view::npos;
  const std::string_view path_part = rest.substr(0, mark);
  path.assign(path_part.empty() ? std::string_view("/") : path_part);
  query = has_query ? std::string(rest.substr(mark + 1)) : std::string();
  query_params = QueryParams::parse(query);
}

}  // namespace zurera::platform::http
