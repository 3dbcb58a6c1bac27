#pragma once
// Which errors of a swarm provider, answered before any of the reply, prove
// that the request reached no LLM server, so that the consumer may send it to
// another provider: the provider is in maintenance, or its attached server
// could not be connected to (the provider's "Upstream error: " followed by
// the HTTP client's words for a connection that never opened: its steps
// "connect", "resolve" and "tls", or the connect's time-out), or it has no
// server at all, or none that hosts the model now (its server withdrawn
// before the provider's catalogue reached this consumer). Every other error
// is the answer of a server, or a failure after a server took the request (a
// status outside 2xx, the first-byte time-out, a reply cut short), and is the
// request's answer (some of them rank the provider behind the others for a
// while: remote_road/provider_standing.hpp).
#include <cstdint>
#include <string_view>

namespace zurera {

// The providers one request may go to, the first one counted.
inline constexpr std::uint32_t kSwarmProvidersPerRequest = 3;

bool refusal_never_reached_server(std::string_view error);

}  // namespace zurera
