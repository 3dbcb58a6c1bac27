#pragma once
// A proxy handler's failure: an HTTP status and a message, answered as a
// plain-text body.
#include <expected>
#include <string>
#include <string_view>

#include "platform/http/response.hpp"

namespace zurera {

struct ProxyError {
  unsigned status = 500;
  std::string message;
  bool operator==(const ProxyError&) const = default;
};

template <typename T>
using ProxyResult = std::expected<T, ProxyError>;

inline constexpr std::string_view kSetupNotCompleteText = "Setup not complete — open the web UI at /";
inline constexpr std::string_view kNoServersAttachedText = "No LLM servers attached";

// Status and message, Content-Type "text/plain; charset=utf-8".
platform::http::Response error_response(const ProxyError& error);

// An attached server's reply outside 200-299: its status (500 when outside
// 100-999) with its body as text, invalid UTF-8 replaced.
ProxyError upstream_status_error(unsigned status, std::string_view body);

// (502, "Failed to reach LLM backend: {}")
ProxyError unreachable_backend_error(std::string_view detail);

}  // namespace zurera
