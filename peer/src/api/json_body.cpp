#include "api/json_body.hpp"

#include "platform/core/case_mapping.hpp"

namespace zurera {

bool has_json_content_type(const platform::http::Request& request) {
  const auto value = request.headers.get("Content-Type");
  if (!value) return false;
  std::string type = platform::core::ascii_lower(value->substr(0, value->find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

}  // namespace zurera
