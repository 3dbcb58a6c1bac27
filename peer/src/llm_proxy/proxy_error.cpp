#include "llm_proxy/proxy_error.hpp"

#include "platform/core/text.hpp"

namespace zurera {

platform::http::Response error_response(const ProxyError& error) {
  return platform::http::Response::text(error.status, error.message);
}

ProxyError upstream_status_error(unsigned status, std::string_view body) {
  const unsigned shown = status >= 100 && status <= 999 ? status : 500;
  return {shown, platform::core::lossy_utf8(body)};
}

ProxyError unreachable_backend_error(std::string_view detail) {
  return {502, "Failed to reach LLM backend: " + std::string(detail)};
}

}  // namespace zurera
