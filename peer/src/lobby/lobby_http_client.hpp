#pragma once
// The HTTP client of the peer core's own lobby calls.
#include <chrono>

#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace zurera {

inline constexpr std::chrono::seconds kLobbyRequestTimeout{30};
inline constexpr std::chrono::seconds kLobbyConnectTimeout{10};

// 30 s for a whole request, 10 s to connect, certificates checked.
platform::http::ClientOptions lobby_http_client_options();

// Fails with the HTTP client builder's error.
Result<platform::http::Client> build_lobby_http_client();

}  // namespace zurera
